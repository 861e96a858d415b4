/*
 * Converts the data-folder configuration between JSON and its in-memory form, and replaces the
 * current one. Reading goes through a text-only record that is then turned into paths; writing
 * builds the object by hand so that each path can be checked as UTF-8 first. Replacement saves to
 * disk before it touches memory.
 */
#include "core/file_workspace/config.h"

#include "support/json_read.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {

namespace {

// The stored form: paths as text.
struct StoredConfig {
  // An absent root or projects takes its default; places has none and must be present.
  std::optional<std::string> root;
  std::vector<std::string> places;
  std::map<std::string, std::string> projects;
  static constexpr auto json_record = json::record(
      {.name = "FileWorkspaceConfig"}, json::field("root", &StoredConfig::root, json::kDefault),
      json::field("places", &StoredConfig::places),
      json::field("projects", &StoredConfig::projects, json::kDefault));
};

FileWorkspaceConfig from_stored(StoredConfig stored) {
  FileWorkspaceConfig config;
  if (stored.root) config.root = std::filesystem::path(*stored.root);
  for (auto& p : stored.places) config.places.emplace_back(std::move(p));
  for (auto& [id, p] : stored.projects) config.projects.emplace(id, std::filesystem::path(p));
  return config;
}

// A path can hold arbitrary bytes on POSIX, and nlohmann::json throws when it dumps text that
// isn't UTF-8. Checking here turns that into an ordinary error.
std::optional<std::string> utf8_text(const std::filesystem::path& p) {
  std::string s = p.string();
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

Result<FileWorkspaceConfig> read_file_workspace_config(std::string_view text) {
  return from_stored(QV_TRY(json::read_json_text_result<StoredConfig>(text)));
}

Result<FileWorkspaceConfig> read_file_workspace_config_value(const nlohmann::json& value) {
  auto stored = json::read_json<StoredConfig>(value);
  if (!stored) return fail(app_error_from_json(stored.error()));
  return from_stored(std::move(*stored));
}

Result<nlohmann::ordered_json> file_workspace_config_json(const FileWorkspaceConfig& config) {
  const AppError bad_path = app_error_from_json("path contains invalid UTF-8 characters");
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (config.root) {
    auto root = utf8_text(*config.root);
    if (!root) return fail(bad_path);
    doc["root"] = *root;
  } else {
    doc["root"] = nullptr;
  }
  // Set even when there are no places, since the reader requires the key. An empty configuration
  // becomes root null, places [] and projects {}, and reads back as the same.
  doc["places"] = nlohmann::ordered_json::array();
  for (const auto& place : config.places) {
    auto t = utf8_text(place);
    if (!t) return fail(bad_path);
    doc["places"].push_back(*t);
  }
  doc["projects"] = nlohmann::ordered_json::object();
  for (const auto& [id, folder] : config.projects) {  // std::map: ascending byte order
    auto t = utf8_text(folder);
    if (!t) return fail(bad_path);
    doc["projects"][id] = *t;
  }
  return doc;
}

Result<void> replace_file_workspace_config(FileWorkspaceState& state, FileWorkspaceConfig next) {
  return state.with_config([&](FileWorkspaceConfig& config) -> Result<void> {
    // The save comes first and returns early on failure, so memory never runs ahead of the file.
    // `next` is moved only after it has been written.
    QV_TRY(save_file_workspace_config(state.file_env(), state.config_file(), next));
    config = std::move(next);
    return {};
  });
}

}  // namespace qv::core::file_workspace
