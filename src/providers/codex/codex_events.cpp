/*
 * Turns the CLI's output into the two things a run needs: the agent's text and a reason for
 * failure. CodexEventReader hands each parsed line to track_codex_error_event first and then picks
 * out the thread id and agent messages itself. Once the process has ended, codex_failure_detail
 * weighs the tracker against the exit result and stderr, so it belongs after the last line has
 * been read. parse_codex_plain_output works on raw stdout and shares no state with the reader.
 */
#include "providers/codex/codex_events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::providers::codex {

using nlohmann::json;

namespace {

constexpr std::string_view kTurnFailedNoDetail = "Codex turn.failed（未提供错误详情）";

// The returned pointer leads into `object` and is valid only while that value lives unchanged. A
// non-object gives null, so callers can probe JSON of unexpected shape without an exception.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

void take_error(CodexErrorTracker& tracker, std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  // Blank text keeps the earlier error, so an empty message does not wipe a useful one.
  if (trimmed.empty()) return;
  tracker.last_error = std::string(text::truncate_scalars(trimmed, kCodexErrorMaxChars));
}

}  // namespace

void track_codex_error_event(CodexErrorTracker& tracker, const json& value) {
  const std::string* type = string_member(value, "type");
  if (!type) return;
  if (*type == "error") {
    if (tracker.turn_failed) return;
    if (const std::string* message = string_member(value, "message")) take_error(tracker, *message);
  } else if (*type == "turn.completed") {
    // Errors reported on the way to a completed turn were overcome: "error" followed by
    // "turn.completed" leaves nothing to report.
    if (!tracker.turn_failed) tracker.last_error.reset();
  } else if (*type == "turn.failed") {
    tracker.turn_failed = true;
    const json* error = member(value, "error");
    const std::string* message = error ? string_member(*error, "message") : nullptr;
    // The stand-by text covers an error object or message that is absent or not a string; a blank
    // message is dropped by take_error instead.
    take_error(tracker, message ? std::string_view(*message) : kTurnFailedNoDetail);
  }
}

std::optional<std::string> CodexEventReader::read_line(std::string_view raw) {
  const std::string line = text::to_valid_utf8_lossy(raw);
  // `trimmed` is a view into `line`, which therefore has to stay a named local.
  const std::string_view trimmed = text::trim_white_space(line);
  if (!trimmed.starts_with('{')) return std::nullopt;
  auto parsed = qv::json::parse_json(trimmed);
  if (!parsed) return std::nullopt;
  const json& value = *parsed;
  track_codex_error_event(tracker_, value);
  const std::string* type = string_member(value, "type");
  if (!type) return std::nullopt;
  if (*type == "thread.started") {
    if (const std::string* id = string_member(value, "thread_id")) thread_id_ = *id;
  } else if (*type == "item.completed") {
    const json* item = member(value, "item");
    if (!item || !item->is_object()) return std::nullopt;
    const std::string* item_type = string_member(*item, "type");
    const std::string* text = string_member(*item, "text");
    if (item_type && *item_type == "agent_message" && text) {
      messages_.push_back(*text);
      return *text;
    }
  }
  return std::nullopt;
}

void CodexEventReader::read_all(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    // Without a newline `end` is npos and substr takes the rest, so "a\nb" yields "a" and then
    // "b".
    read_line(output.substr(0, end));
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
}

std::string CodexEventReader::joined_messages() const {
  std::string out;
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    if (i > 0) out += '\n';
    out += messages_[i];
  }
  return out;
}

std::optional<std::string> codex_failure_detail(const CodexErrorTracker& tracker, bool exit_ok,
                                                bool has_text, std::string_view stderr_text) {
  // A failed turn skips both ways to success, even with text and exit code 0. Otherwise a textless
  // run with code 0 fails only if an error event was left over.
  if (!tracker.turn_failed) {
    if (has_text) return std::nullopt;
    if (exit_ok) {
      if (tracker.last_error) return "error: " + *tracker.last_error;
      return std::nullopt;
    }
  }
  if (tracker.last_error) return "error: " + *tracker.last_error;
  return "stderr: " + trimmed_prefix(stderr_text);
}

std::string parse_codex_plain_output(std::string_view stdout_text) {
  // The newlines in the marker make "codex" match only as a whole line after another one. An empty
  // reply falls through to the whole output.
  constexpr std::string_view kStart = "\ncodex\n";
  if (const auto start = stdout_text.find(kStart); start != std::string_view::npos) {
    std::string_view rest = stdout_text.substr(start + kStart.size());
    if (const auto end = rest.find("\ntokens used"); end != std::string_view::npos) {
      rest = rest.substr(0, end);
    }
    const std::string_view reply = text::trim_white_space(rest);
    if (!reply.empty()) return std::string(reply);
  }
  return std::string(text::trim_white_space(stdout_text));
}

std::string codex_exit_status_text(std::uint32_t code) {
  // For example, 1 gives "exit code: 1" and 0xC0000005 gives "exit code: 0xc0000005".
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

std::string trimmed_prefix(std::string_view text, std::size_t max_chars) {
  return std::string(text::truncate_scalars(text::trim_white_space(text), max_chars));
}

}  // namespace qv::providers::codex
