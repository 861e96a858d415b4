// Replies of the cloud function "understand-proxy": the wire record, how one reply is read into
// it, and what the client does next with a read reply. Pure; no network here, so the reader can
// be fuzzed on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::understanding {

// One reply, create and get alike. Unknown keys are ignored; null and a missing optional key
// both mean absent; a key given twice is refused.
struct UnderstandResponse {
  std::string status;
  std::optional<std::string> text;
  std::optional<std::string> job_id;
  std::optional<std::string> error;

  friend bool operator==(const UnderstandResponse&, const UnderstandResponse&) = default;

  static constexpr auto json_record = json::record(
      {.name = "UnderstandResponse"}, json::field("status", &UnderstandResponse::status),
      json::field("text", &UnderstandResponse::text),
      json::field("job_id", &UnderstandResponse::job_id),
      json::field("error", &UnderstandResponse::error));
};

// Reads the HTTP status and body of one reply. Cloud errors: outside 200-299 the string at
// "/error/message" of a JSON body, else "云理解失败（HTTP <status>）"; a 2xx body that is not
// an `UnderstandResponse` (only white space may surround it) "解析云理解响应失败: " + message.
Result<UnderstandResponse> read_understand_reply(long http_status, std::string_view body);

// What a read reply means for the job.
struct KeepPolling {};  // still active: pause, then ask again
using ReplyOutcome = std::variant<KeepPolling, std::string, AppError>;

// The outcome of a reply: KeepPolling for an active status, the answer text for "succeeded"
// with a text that is not only white space, or the Cloud failure of the reply (its `error`, else
// the status's own text; "云理解任务异常状态: " + status for a status nobody knows).
ReplyOutcome understand_reply_outcome(const UnderstandResponse& reply);

// The pause after an active status.
inline constexpr std::chrono::seconds kActivePollPause{5};
// The pause after the `failures`-th transient poll failure in a row: 10, 20, then 40 s.
std::chrono::seconds poll_retry_pause(std::uint32_t failures);

}  // namespace qv::understanding
