/*
 * Decides which CLI binary to use and prepares the command that runs it under a private profile.
 * The lookup reads this process's own environment, whereas the profile variables go only into the
 * child's. Nothing is started here.
 */
#include "providers/dreamina/dreamina_cli.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/app_paths.h"
#include "support/unicode.h"

namespace qv::providers::dreamina {

namespace fs = std::filesystem;

std::optional<fs::path> find_dreamina_binary() {
  if (const char* set = std::getenv(kDreaminaBinaryEnv); set && !text::is_blank(set)) {
    return fs::path(set);
  }
  // An empty HOME is skipped, since it would turn the candidate into "bin/dreamina" relative to
  // the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) {
    if (auto p = fs::path(home) / "bin" / "dreamina"; platform::is_executable_file(p)) return p;
  }
  return platform::find_in_path("dreamina");
}

fs::path dreamina_profile_dir(const fs::path& app_data_dir) {
  return app_data_dir / "cli-profiles" / "dreamina";
}

// Assigns into `command.env` only, replacing values already set there under these names; this
// process's own HOME, which the lookup depends on, stays as it is.
void dreamina_profile_env(platform::ProcessOptions& command, const fs::path& app_data_dir) {
  const fs::path profile = dreamina_profile_dir(app_data_dir);
  command.env["HOME"] = profile.string();
  command.env["USERPROFILE"] = profile.string();
  command.env["APPDATA"] = (profile / "AppData" / "Roaming").string();
  command.env["LOCALAPPDATA"] = (profile / "AppData" / "Local").string();
  command.env["XDG_CONFIG_HOME"] = (profile / ".config").string();
  command.env["XDG_DATA_HOME"] = (profile / ".local" / "share").string();
  command.env["QUORVELLE_DREAMINA_REGISTRY"] = kDreaminaRegistryKey;
}

platform::ProcessOptions dreamina_command(const fs::path& cli, const fs::path& app_data_dir) {
  platform::ProcessOptions command;
  command.program = app_data_dir / "cli-runtime" / platform::kReleaseVersion / "cli-launcher";
  // The launcher is the program and the CLI path its first argument, so callers must append to
  // `args` and never replace it.
  command.args = {cli.string()};
  command.cli_launcher = true;
  dreamina_profile_env(command, app_data_dir);
  return command;
}

}  // namespace qv::providers::dreamina
