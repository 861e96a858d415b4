// Reading what the Dreamina CLI prints: its task object, JSON lines, key-value lines, and the
// user's message for a failed task. Pure functions over the output; nothing here runs the CLI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::providers::dreamina {

// The exit code as a signed number: the launcher reports a CLI a signal ended as 128 + signal.
int exit_code_of(const platform::ExitStatus& status);

// One JSON value read from the first character of `openers` in `text`, what follows ignored.
// Nesting deeper than 127 levels is malformed.
struct JsonTail {
  enum class Kind { kNoStart, kEmpty, kMalformed, kValue };
  Kind kind = Kind::kNoStart;
  nlohmann::json value;
  std::string error;  // kMalformed: the reader's message
};
JsonTail read_json_tail(std::string_view text, std::string_view openers);

// The position of the first argument "--submit_id", or none.
std::optional<std::size_t> find_submit_id_argument(const std::vector<std::string>& args);

// The user's message for a failed task object: its fail_reason (redacted), a hint for two known
// codes, and the redacted object as diagnostics. Jimeng error.
AppError map_dreamina_fail_reason(const nlohmann::json& task);

// What a task command's finished run means: the task object, or the Jimeng error for a failed
// task, a non-zero exit or output without a task object. CLI output reaches messages redacted.
Result<nlohmann::json> read_dreamina_task_output(const std::vector<std::string>& args,
                                                 const platform::ExitStatus& status,
                                                 std::string_view out, std::string_view err);

// The values of the lines (split at line feeds, a final carriage return dropped, trimmed of
// Unicode white space) that parse as one JSON value each, in order; other lines are skipped.
// Never fails.
std::vector<nlohmann::json> parse_json_lines(std::string_view text);

// The value of the first line that begins with `key` and ":" (no leading blanks, case-sensitive),
// trimmed; lines split at "\n", a "\r" before it dropped.
std::optional<std::string> read_cli_line_field(std::string_view output, std::string_view key);

// What the pages show for a device-code login, and the code they hand back.
struct DreaminaDeviceLogin {
  std::string verification_uri;
  std::string user_code;
  std::string device_code;
  std::optional<std::uint64_t> poll_interval_secs;
  std::optional<std::string> expires_at;
  static constexpr auto json_record =
      json::record({.name = "DreaminaDeviceLogin"},
                   json::field("verification_uri", &DreaminaDeviceLogin::verification_uri),
                   json::field("user_code", &DreaminaDeviceLogin::user_code),
                   json::field("device_code", &DreaminaDeviceLogin::device_code),
                   json::field("poll_interval_secs", &DreaminaDeviceLogin::poll_interval_secs),
                   json::field("expires_at", &DreaminaDeviceLogin::expires_at));
};

// The five fields of `login --headless` output; Jimeng errors for a missing uri, user code or
// device code, in that order.
Result<DreaminaDeviceLogin> read_device_login(std::string_view output);

// The first `n` characters of `text` trimmed of white space, as a text.
std::string trimmed_cut(std::string_view text, std::size_t n);

}  // namespace qv::providers::dreamina
