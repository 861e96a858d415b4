// The Codex CLI's presence and its private login: the health check, the login run by the CLI
// itself in the private profile, the logout, the cancel of a running setup, and a terminal that
// resumes an earlier conversation.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/events.h"
#include "providers/cli/cli_events.h"
#include "providers/cli/cli_health.h"
#include "providers/codex/codex_setup_slot.h"
#include "support/app_error.h"

namespace qv::providers::codex {

using CodexEventEmitter = cli::CliEventEmitter;

inline constexpr std::string_view kHealthChangedEvent = core::events::kCodexHealthChanged.name;
inline constexpr std::string_view kSetupProgressEvent = core::events::kCodexSetupProgress.name;

struct CodexSetupTimings {
  // A login the user never finishes ends after this.
  std::chrono::milliseconds login_limit = std::chrono::seconds(300);
  // "--version" of the health check and of the check after an install: a CLI that hangs there is
  // a CLI that does not run.
  std::chrono::milliseconds version_check_limit = std::chrono::seconds(60);
};

// Runs the CLI through `cli_command` with "--version"; true when it ended with code 0 within
// `limit`. A CLI past the limit is killed.
boost::asio::awaitable<bool> codex_version_runs(std::string executable,
                                                std::chrono::milliseconds limit);

// True when the private profile's auth.json exists and is not empty.
bool codex_login_present();

// The CLI's health: found, "--version" works, logged in. Never fails.
boost::asio::awaitable<cli::CliHealth> codex_health(CodexSetupTimings timings = {});

// Runs "codex login" in the private profile and waits for it (cancellable through the setup
// slot of `setup`, which must outlive the call). Fails with "已取消", the time-out, or start and
// wait failures; an exit code other than 0 is an unhealthy record.
boost::asio::awaitable<Result<cli::CliHealth>> codex_login(CodexSetup& setup,
                                                           CodexEventEmitter emit,
                                                           CodexSetupTimings timings = {});

// Deletes the private login while no setup runs, holding the slot's lock across the deletion.
Result<cli::CliHealth> codex_logout(CodexSetup& setup, const CodexEventEmitter& emit);

// Fires the running setup's handle, if any.
void cancel_codex_setup(CodexSetup& setup);

// Checks a session id the UI passes: trimmed; empty "session_id 为空"; anything but ASCII
// letters, digits and "-", or a leading "-", "session_id 格式无效". Returns the trimmed id.
Result<std::string> checked_session_id(std::string_view session_id);

// The argument vector that resumes `session_id` (already checked) in a terminal: the launcher
// in plain mode with the CLI, "resume" and the id, under the private profile's environment.
std::vector<std::string> codex_session_command(const std::string& cli_path,
                                               const std::string& session_id);

// Opens a terminal that resumes the conversation `session_id`; it lives on its own.
Result<void> open_codex_session(std::string_view session_id);

}  // namespace qv::providers::codex
