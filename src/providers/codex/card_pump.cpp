#include "providers/codex/card_pump.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/local_agents/virid_od/records.h"
#include "platform/async_process.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::providers::codex {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace vod = core::local_agents::virid_od;

Result<void> handle_card_event_line(CardPumpState& state, std::string_view line) {
  auto parsed = json::parse_json(line);
  if (!parsed) return {};
  const nlohmann::json& event = *parsed;
  track_codex_error_event(state.tracker, event);
  if (auto e = vod::public_event_of(event, state.now_ms ? state.now_ms() : 0)) {
    vod::add_public_event(state.progress, std::move(*e));
    if (auto w = vod::write_public_progress(*state.env, state.card_folder, state.progress); !w) {
      log::logger("local_agents::card_pump")
          ->warn("保存 Agent 公开过程失败: {}", format_app_error(w.error()));
    }
  }
  if (!event.is_object()) return {};
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return {};
  const auto& t = type->get_ref<const std::string&>();
  if (t == "thread.started") {
    auto id = event.find("thread_id");
    if (id == event.end() || !id->is_string() || !ids::parse_uuid(id->get<std::string>())) {
      return fail(AppError::other("Codex CLI 返回会话身份无效"));
    }
    std::error_code ec;
    fs::create_directories(state.session_file.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
    auto w = vod::write_card_delivery(*state.env, state.session_file,
                                      nlohmann::ordered_json(id->get<std::string>()));
    if (!w) return fail(w.error());
  } else if (t == "turn.completed") {
    state.turn_completed = true;
  }
  if (auto message = vod::completed_agent_message(event)) state.last_agent_message = message;
  return {};
}

asio::awaitable<Result<std::string>> read_pipe_tail(int fd) {
  auto ex = co_await asio::this_coro::executor;
  auto reader = platform::AsyncPipeReader::open(ex, fd);
  if (!reader) co_return fail(reader.error());
  // Read in lines of any length, keeping only the tail: a chatty process cannot grow memory.
  std::string tail;
  for (;;) {
    auto line = co_await reader->next_line();
    if (!line) co_return fail(line.error());
    if (!*line) break;
    tail += **line;
    tail += '\n';
    if (tail.size() > 2 * kPipeTailBytes) tail.erase(0, tail.size() - kPipeTailBytes);
  }
  // The last line had no "\n" when the stream ended without one: next_line gives it without
  // one, so the added one is only dropped when it was not there. Keep it simple: the tail is
  // for messages, where a final line break is trimmed anyway.
  if (tail.size() > kPipeTailBytes) tail.erase(0, tail.size() - kPipeTailBytes);
  co_return text::to_valid_utf8_lossy(tail);
}

namespace {

// A failed activity ends the child's group at once, so that the other three (which wait for
// the pipes to close and the exit) end too and the pump fails without waiting for the CLI.
template <class T>
Result<T> ending_child_on_failure(platform::ChildProcess& child, Result<T> r) {
  if (!r) child.kill_group();
  return r;
}

asio::awaitable<Result<void>> feed_prompt(platform::ChildProcess& child, std::string prompt) {
  co_return ending_child_on_failure(child,
                                    co_await platform::async_write_stdin(child, std::move(prompt)));
}

asio::awaitable<Result<void>> read_lines(int fd, CardPumpState& state) {
  auto ex = co_await asio::this_coro::executor;
  auto reader = platform::AsyncPipeReader::open(ex, fd);
  if (!reader) co_return fail(reader.error());
  for (;;) {
    auto line = co_await reader->next_line();
    if (!line) co_return fail(line.error());
    if (!*line) co_return Result<void>{};
    if (!text::is_valid_utf8(**line)) {
      co_return fail(AppError::io(IoError::custom("stream did not contain valid UTF-8")));
    }
    if (auto handled = handle_card_event_line(state, **line); !handled) co_return handled;
  }
}

asio::awaitable<Result<void>> read_events(platform::ChildProcess& child, CardPumpState& state) {
  co_return ending_child_on_failure(child, co_await read_lines(child.stdout_fd(), state));
}

asio::awaitable<Result<std::string>> read_error_tail(platform::ChildProcess& child) {
  co_return ending_child_on_failure(child, co_await read_pipe_tail(child.stderr_fd()));
}

}  // namespace

asio::awaitable<Result<CardPumpResult>> pump_card_codex_events(platform::ChildProcess& child,
                                                               std::string prompt,
                                                               CardPumpState state) {
  // All four progress together; the first failure ends the child and so the pump.
  auto [fed, events, tail, status] =
      co_await (feed_prompt(child, std::move(prompt)) && read_events(child, state) &&
                read_error_tail(child) && platform::async_wait(child));
  if (!fed) co_return fail(fed.error());
  if (!events) co_return fail(events.error());
  if (!tail) co_return fail(tail.error());
  if (!status) co_return fail(status.error());
  CardPumpResult result;
  result.status = *status;
  result.stderr_tail = std::move(*tail);
  result.tracker = state.tracker;
  result.turn_completed = state.turn_completed;
  result.last_agent_message = state.last_agent_message;
  co_return result;
}

}  // namespace qv::providers::codex
