// The event pump of a Codex card run: feeds the prompt, reads the CLI's JSON-line events into
// public progress and the card's session record, keeps the tail of standard error, and waits for
// the exit. The runner imposes the limits and the stop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/local_agents/virid_od/codex/card_progress.h"
#include "platform/process.h"
#include "providers/codex/codex_events.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::providers::codex {

inline constexpr std::size_t kPipeTailBytes = 8192;

struct CardPumpResult {
  platform::ExitStatus status;
  std::string stderr_tail;
  CodexErrorTracker tracker;
  bool turn_completed = false;
  std::optional<std::string> last_agent_message;
};

// What one run's lines have built so far.
struct CardPumpState {
  std::filesystem::path card_folder;
  std::filesystem::path session_file;
  files::FileEnv* env = nullptr;
  std::function<std::uint64_t()> now_ms;
  std::vector<core::local_agents::virid_od::PublicEvent> progress;
  CodexErrorTracker tracker;
  bool turn_completed = false;
  std::optional<std::string> last_agent_message;
};

// Handles one standard-output line: skipped unless JSON; error tracker, public progress (a failed
// progress write is only logged), session record on "thread.started" (an invalid thread id fails
// with "Codex CLI 返回会话身份无效"), turn flag, last agent message.
Result<void> handle_card_event_line(CardPumpState& state, std::string_view line);

// The last 8,192 bytes of a child's output pipe, invalid UTF-8 replaced.
boost::asio::awaitable<Result<std::string>> read_pipe_tail(int fd);

// The four activities together: prompt in, events out, stderr tail, exit. The first failure ends
// the pump (the runner then kills the child).
boost::asio::awaitable<Result<CardPumpResult>> pump_card_codex_events(platform::ChildProcess& child,
                                                                      std::string prompt,
                                                                      CardPumpState state);

}  // namespace qv::providers::codex
