// Logging the Dreamina CLI in and out inside this program's private profile: the interactive
// login streamed to the pages, the same login in a visible terminal, the two halves of a
// device-code login, and the logout.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.h"
#include "platform/process.h"
#include "providers/cli/cli_events.h"
#include "providers/cli/cli_health.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/dreamina_output.h"

namespace qv::providers::dreamina {

using DreaminaEventEmitter = cli::CliEventEmitter;

inline constexpr std::string_view kLoginLineEvent = core::events::kDreaminaLoginLine.name;
inline constexpr std::string_view kLoginDoneEvent = core::events::kDreaminaLoginDone.name;

// Starts `login` with standard output piped and hands it to a detached task on `ex` that sends
// each line as "dreamina://login", drains the rest after a line that is not UTF-8, waits for
// the exit and sends "dreamina://login-done" once. Returns once the CLI has started.
Result<void> dreamina_login(const boost::asio::any_io_executor& ex, DreaminaEventEmitter emit);

// The argument vector that runs `login` of `cli` through the launcher (isolated mode) under the
// private profile's environment, for a terminal.
Result<std::vector<std::string>> dreamina_login_terminal_command(const std::filesystem::path& cli);

// Opens a terminal running the login; not tracked afterwards.
Result<void> open_dreamina_login();

boost::asio::awaitable<Result<DreaminaDeviceLogin>> dreamina_login_headless(DreaminaLimits limits);

// Waits for the device authorisation, then probes the login; the record is stored in `cache`.
boost::asio::awaitable<Result<cli::CliHealth>> dreamina_check_login(const std::string& device_code,
                                                                    DreaminaHealthCache& cache,
                                                                    DreaminaLimits limits);

// Logs out; a success empties `cache`.
boost::asio::awaitable<Result<void>> dreamina_logout(DreaminaHealthCache& cache,
                                                     DreaminaLimits limits);

}  // namespace qv::providers::dreamina
