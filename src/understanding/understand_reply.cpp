#include "understanding/understand_reply.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/unicode.h"

namespace qv::understanding {

Result<UnderstandResponse> read_understand_reply(long http_status, std::string_view body) {
  if (http_status < 200 || http_status > 299) {
    if (auto parsed = json::parse_json(body)) {
      static const nlohmann::json::json_pointer kMessage("/error/message");
      if (parsed->contains(kMessage) && (*parsed)[kMessage].is_string()) {
        return fail(AppError::cloud((*parsed)[kMessage].get<std::string>()));
      }
    }
    return fail(AppError::cloud("云理解失败（HTTP " + std::to_string(http_status) + "）"));
  }
  auto reply = json::read_json_text<UnderstandResponse>(body);
  if (!reply) return fail(AppError::cloud("解析云理解响应失败: " + reply.error()));
  return std::move(*reply);
}

ReplyOutcome understand_reply_outcome(const UnderstandResponse& reply) {
  static constexpr std::array<std::string_view, 5> kActive = {"queued", "leased", "running",
                                                              "uploading", "cancel_requested"};
  const std::string& s = reply.status;
  if (std::ranges::find(kActive, s) != kActive.end()) return KeepPolling{};
  auto failure = [&](std::string_view fallback) {
    return AppError::cloud(reply.error ? *reply.error : std::string(fallback));
  };
  if (s == "succeeded") {
    if (reply.text && !text::trim_white_space(*reply.text).empty()) return *reply.text;
    return failure("云理解未返回文本");
  }
  if (s == "failed") return failure("云理解失败");
  if (s == "cancelled") return failure("云任务已取消");
  if (s == "outcome_unknown") return failure("请求已提交方舟，但结果状态暂时无法确认");
  return AppError::cloud("云理解任务异常状态: " + s);
}

std::chrono::seconds poll_retry_pause(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures, 3);
  return std::min(std::chrono::seconds(5 << doublings), std::chrono::seconds(40));
}

}  // namespace qv::understanding
