/*
 * Locates the CLI's private profile and the CLI executable, and prepares the environment that ties
 * the two together. The finder goes from an explicit setting to the program's own install, then
 * npm's global folder and PATH. npm's prefix is worked out from the environment and ~/.npmrc
 * without starting npm. Removing a login runs the layout check first, so a link cannot redirect
 * the deletion.
 */
#include "providers/codex/profile.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/app_paths.h"
#include "support/files.h"
#include "support/unicode.h"

namespace qv::providers::codex {

namespace fs = std::filesystem;

namespace {

// A blank value counts as unset. The pointer refers to the process environment, so callers copy it
// into a path at once.
const char* non_blank_env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && !text::is_blank(v) ? v : nullptr;
}

// Directory order is unspecified; sorting makes the choice the same on each call when several
// entries hold a binary.
std::optional<fs::path> first_vendor_binary(const fs::path& vendor) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(vendor, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    if (auto p = entry / "bin" / "codex"; platform::is_executable_file(p)) return p;
  }
  return std::nullopt;
}

// Returns the first usable "prefix" line; an empty value, or "~/" without a home folder, moves on
// to the next line. The key must match exactly, so "; prefix=/x" is skipped.
std::optional<fs::path> npmrc_prefix(const fs::path& npmrc) {
  auto text = files::read_file_bytes(npmrc, 1 << 20);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = text::trim_white_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || text::trim_white_space(line.substr(0, eq)) != "prefix") {
      continue;
    }
    const auto value = text::trim_white_space(line.substr(eq + 1));
    if (value.empty()) continue;
    if (value.starts_with("~/")) {
      // substr(2) drops the slash as well, because joining an absolute path would replace the home
      // folder: "~/.npm-global" with home /home/u gives /home/u/.npm-global.
      if (auto home = platform::home_dir()) return *home / value.substr(2);
      continue;
    }
    return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

fs::path codex_profile_dir(const fs::path& app_data_dir) {
  return app_data_dir / "cli-profiles" / "codex";
}

Result<void> isolate_codex_env(platform::ProcessOptions& command) {
  // Without a profile folder this returns before `command` is changed.
  command.env["CODEX_HOME"] = QV_TRY(platform::codex_home_dir()).string();
  for (const char* name :
       {"OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "CODEX_AUTH_JSON"}) {
    // An empty optional marks the variable for removal from the child's environment, which differs
    // from setting it to an empty string.
    command.env[name] = std::nullopt;
  }
  return {};
}

fs::path npm_global_prefix() {
  for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    if (const char* v = non_blank_env(name)) return fs::path(v);
  }
  if (auto home = platform::home_dir()) {
    if (auto p = npmrc_prefix(*home / ".npmrc")) return *p;
  }
  return "/usr/local";
}

std::optional<fs::path> find_codex_binary() {
  if (const char* set = non_blank_env(kCodexBinaryEnv)) return fs::path(set);
  if (auto dir = platform::app_data_dir()) {
    if (auto p = first_vendor_binary(*dir / "codex-cli" / "vendor")) return p;
  }
  if (auto p = npm_global_prefix() / "bin" / "codex"; platform::is_executable_file(p)) return p;
  return platform::find_in_path("codex");
}

Result<void> check_cli_profile_layout(const fs::path& app_data_dir) {
  const fs::path profile = codex_profile_dir(app_data_dir);
  // The parent folders are listed as well as the files, since a link at a parent would redirect
  // everything below it.
  for (const fs::path& p : {app_data_dir / "cli-profiles", profile, profile / "auth.json",
                            profile / "config.toml", app_data_dir / "cli-runtime"}) {
    if (files::is_symlink_no_follow(p)) {
      return fail(AppError::io(IoError::custom("CLI profile must not be a reparse point")));
    }
  }
  return {};
}

Result<void> remove_codex_login(const fs::path& app_data_dir) {
  QV_TRY(check_cli_profile_layout(app_data_dir));
  std::error_code ec;
  // fs::remove reports a missing file by returning false and leaves `ec` clear, so logging out
  // twice succeeds.
  fs::remove(codex_profile_dir(app_data_dir) / "auth.json", ec);
  if (ec) return fail(AppError::io(ec));
  return {};
}

}  // namespace qv::providers::codex
