/*
 * Builds the paths used for agent requests and decides whether a request id may become part of
 * one. The path functions extend one another from the application data folder, so moving a parent
 * folder moves everything below it. Functions that put an id into a path run check_request_id
 * first and return its error instead of a path. agent_session_cwd_text stands apart and normalizes
 * a folder's text for comparison.
 */
#include "core/local_agents/virid_od/folders.h"

#include <sys/stat.h>

#include <string>

#include "support/unicode.h"

namespace qv::core::local_agents::virid_od {
namespace fs = std::filesystem;

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // These slots split the 36 characters into groups of 8, 4, 4, 4 and 12. Only the shape is
    // checked, not the UUID's version or variant digits.
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

bool is_request_id(std::string_view id) {
  // The length test comes first so that id[13] is in range: 13 digits, one hyphen and 36 UUID
  // characters make 50. Since only digits, hex letters and hyphens pass, an accepted id holds no
  // separator or dot and stays a single path component.
  if (id.size() != 50 || id[13] != '-') return false;
  for (std::size_t i = 0; i < 13; ++i) {
    if (id[i] < '0' || id[i] > '9') return false;
  }
  return is_hyphenated_uuid(id.substr(14));
}

Result<void> check_request_id(std::string_view id) {
  if (is_request_id(id)) return {};
  return fail(AppError::other(std::string(kBadRequestIdText)));
}

fs::path agent_data_dir(const fs::path& app_data) { return app_data / ".agent-z"; }

fs::path agent_ds_inbox_dir(const fs::path& app_data) {
  return agent_data_dir(app_data) / "ds-inbox";
}

fs::path agent_ds_workspace_dir(const fs::path& app_data) {
  return agent_data_dir(app_data) / "workspace";
}

fs::path codex_sessions_dir(const fs::path& app_data) {
  return agent_ds_inbox_dir(app_data) / "codex" / "sessions";
}

Result<fs::path> codex_card_dir(const fs::path& app_data, std::string_view request_id) {
  if (auto ok = check_request_id(request_id); !ok) return fail(ok.error());
  return agent_ds_inbox_dir(app_data) / "codex" / std::string(request_id);
}

Result<fs::path> agent_ds_request_file(const fs::path& card_folder, std::string_view request_id,
                                       std::string_view subfolder) {
  if (auto ok = check_request_id(request_id); !ok) return fail(ok.error());
  return card_folder / std::string(subfolder) / (std::string(request_id) + ".json");
}

Result<fs::path> find_card_folder(const fs::path& app_data, std::string_view request_id) {
  auto codex = codex_card_dir(app_data, request_id);
  if (!codex) return codex;
  struct stat st {};
  // Any stat failure, not just a missing entry, selects the inbox. The answer reflects the disk at
  // the time of the call and can change once the Codex folder is created.
  if (::stat(codex->c_str(), &st) == 0) return codex;
  return agent_ds_inbox_dir(app_data);
}

std::string agent_session_cwd_text(const fs::path& folder) {
  std::error_code ec;
  // Canonicalization resolves symbolic links and needs an existing path, so a folder that does not
  // exist yet keeps its given spelling.
  fs::path p = fs::canonical(folder, ec);
  if (ec) p = folder;
  std::string t = text::to_valid_utf8_lossy(p.native());
  for (char& c : t) {
    if (c == '\\') c = '/';
  }
  if (t.starts_with("//?/")) t.erase(0, 4);
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

}  // namespace qv::core::local_agents::virid_od
