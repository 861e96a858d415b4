// Finding and starting the Dreamina CLI, which keeps its login in a private profile folder of
// this program, and reading its JSON-line output.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "providers/dreamina/dreamina_output.h"
#include "support/async_semaphore.h"

namespace qv::providers::dreamina {

inline constexpr char kDreaminaBinaryEnv[] = "QUORVELLE_DREAMINA_BINARY";
inline constexpr char kDreaminaRegistryKey[] = "Software\\Quorvelle\\CliAuth\\Dreamina";

// The CLI to run, first hit wins: QUORVELLE_DREAMINA_BINARY when it is set and not blank (taken
// as set, unchecked); else an executable file "dreamina" in ~/bin; else in the folders of PATH,
// in order. Nothing when none is found. Never fails.
std::optional<std::filesystem::path> find_dreamina_binary();

// The private profile folder: "cli-profiles/dreamina" in the application data folder.
std::filesystem::path dreamina_profile_dir(const std::filesystem::path& app_data_dir);

// Points the child's home, configuration and data folders (HOME, USERPROFILE, APPDATA,
// LOCALAPPDATA, XDG_CONFIG_HOME, XDG_DATA_HOME) into the private profile and names its credential
// key (QUORVELLE_DREAMINA_REGISTRY).
void dreamina_profile_env(platform::ProcessOptions& command,
                          const std::filesystem::path& app_data_dir);

// A command, not yet started, that runs the CLI at `cli` in its private profile through the CLI
// launcher of `app_data_dir` in isolated mode, which ties the CLI and whatever it starts to the
// launcher's lifetime and lets it run only once the profile is in place. The caller appends the
// CLI's own arguments and chooses the streams.
platform::ProcessOptions dreamina_command(const std::filesystem::path& cli,
                                          const std::filesystem::path& app_data_dir);

}  // namespace qv::providers::dreamina
