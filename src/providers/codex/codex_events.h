// Reading the Codex CLI's "--json" output: the JSON-line events this program uses, the failure
// text they leave behind, and the plain-text fallback for a run that reported no agent message.
// Everything here is pure and never fails: lines that are not JSON, and values nobody uses, are
// skipped.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::providers::codex {

// Failure messages keep at most this many Unicode scalar values.
inline constexpr std::size_t kCodexErrorMaxChars = 500;

// What a run's events said about failure. "turn.failed" is final: later "error" events and
// "turn.completed" leave it alone, and the last "turn.failed" wins.
struct CodexErrorTracker {
  std::optional<std::string> last_error;  // at most kCodexErrorMaxChars scalar values
  bool turn_failed = false;
};

// Updates the tracker with one parsed value; values of other shapes change nothing.
void track_codex_error_event(CodexErrorTracker& tracker, const nlohmann::json& value);

// Reads a run's output one line at a time (with or without its line ending).
class CodexEventReader {
 public:
  // Handles one line; returns the text of the agent message it carried, if any.
  std::optional<std::string> read_line(std::string_view line);
  // Handles a whole output: lines split at "\n".
  void read_all(std::string_view output);

  const CodexErrorTracker& tracker() const { return tracker_; }
  const std::optional<std::string>& thread_id() const { return thread_id_; }
  const std::vector<std::string>& messages() const { return messages_; }
  // The agent messages joined with "\n".
  std::string joined_messages() const;

 private:
  CodexErrorTracker tracker_;
  std::optional<std::string> thread_id_;
  std::vector<std::string> messages_;
};

// Why a finished run failed, or nothing when it counts as a success. `has_text`: the run produced
// agent text. Without a failed turn, text means success whatever the exit code.
std::optional<std::string> codex_failure_detail(const CodexErrorTracker& tracker, bool exit_ok,
                                                bool has_text, std::string_view stderr_text);

// The reply of a run whose output held no agent message: the text between "\ncodex\n" and
// "\ntokens used", else the whole output, trimmed.
std::string parse_codex_plain_output(std::string_view stdout_text);

// "exit code: N", or "exit code: 0x..." in lower-case hexadecimal when the highest bit is set.
std::string codex_exit_status_text(std::uint32_t code);

// The first `max_chars` scalar values of `text` trimmed of white space.
std::string trimmed_prefix(std::string_view text, std::size_t max_chars = kCodexErrorMaxChars);

}  // namespace qv::providers::codex
