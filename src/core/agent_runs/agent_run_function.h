// What the run store needs of the product's cloud: one action posted to the `agent-run`
// function with the user's session, the GET of a signed artifact address and the PUT of an input
// to a signed upload address. The cloud area
// implements it and setup hands it in; tests may script it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/app_error.h"

namespace qv::core::agent_runs {

class AgentRunFunction {
 public:
  virtual ~AgentRunFunction() = default;

  // Posts `body` (an object with `action`) and returns the 2xx reply as JSON. `context` words the
  // failures and is the transport's label; it is never sent.
  virtual boost::asio::awaitable<Result<nlohmann::json>> call(nlohmann::json body,
                                                              std::string context) = 0;

  // The body behind a signed artifact address, fetched without account headers over https
  // only (redirects included). Reading stops once the body passes `max_bytes`. Cloud errors:
  // "Agent 图片下载地址不安全", "下载 Agent 图片失败: …", "下载 Agent 图片失败（HTTP n）",
  // "读取 Agent 图片失败: …", and "Agent 图片完整性校验失败" for a body beyond `max_bytes`.
  virtual boost::asio::awaitable<Result<std::string>> fetch_artifact(std::string url,
                                                                     std::uint64_t max_bytes) = 0;

  // PUT of `bytes` to a signed upload address with `content_type` and `x-upsert: true`, without
  // account headers, https only. Cloud context + "上传地址不安全" / "上传失败: …" /
  // "上传失败（HTTP n）".
  virtual boost::asio::awaitable<Result<void>> upload(std::string url, std::string bytes,
                                                      std::string content_type,
                                                      std::string context) = 0;
};

}  // namespace qv::core::agent_runs
