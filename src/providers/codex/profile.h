// The Codex CLI's private profile: where it lives, the environment that points the CLI at it,
// the layout check that refuses links there, and finding the CLI itself.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/process.h"
#include "support/app_error.h"

namespace qv::providers::codex {

inline constexpr char kCodexBinaryEnv[] = "QUORVELLE_CODEX_BINARY";
// The whole of the private config.toml: logins go to auth.json in the profile, never to the
// system keyring, so a reset can clear them.
inline constexpr char kCodexConfigToml[] = "cli_auth_credentials_store = \"file\"\n";

// <app data>/cli-profiles/codex, the CLI's CODEX_HOME.
std::filesystem::path codex_profile_dir(const std::filesystem::path& app_data_dir);

// Gives a Codex CLI command its private profile: CODEX_HOME set to the profile, and the
// variables that would hand it another account (OPENAI_API_KEY, CODEX_API_KEY, OPENAI_BASE_URL,
// CODEX_AUTH_JSON) removed. Fails only without an application data directory.
Result<void> isolate_codex_env(platform::ProcessOptions& command);

// The Codex CLI to run, first hit wins: QUORVELLE_CODEX_BINARY when it is not blank (returned
// as set, unchecked); <app data>/codex-cli/vendor/<entry>/bin/codex, entries in name order; the
// "codex" in npm's global bin folder; "codex" in the folders of PATH, in order. A candidate
// counts when it is an executable file. Nothing when none is found.
std::optional<std::filesystem::path> find_codex_binary();

// npm's global prefix as npm itself would take it without running it: npm_config_prefix or
// NPM_CONFIG_PREFIX, else a "prefix" line of ~/.npmrc, else /usr/local.
std::filesystem::path npm_global_prefix();

// Refuses links at cli-profiles, cli-profiles/codex, cli-profiles/codex/auth.json,
// cli-profiles/codex/config.toml and cli-runtime below `app_data_dir` (Io "CLI profile must not
// be a reparse point"), so that nothing the profile code writes or deletes lands outside it.
// Missing entries pass.
Result<void> check_cli_profile_layout(const std::filesystem::path& app_data_dir);

// Deletes the private Codex login (auth.json) after the layout check. A missing file is no
// failure; any other failure is Io.
Result<void> remove_codex_login(const std::filesystem::path& app_data_dir);

}  // namespace qv::providers::codex
