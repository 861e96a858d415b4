// The client of the `agent-run` cloud function: actions posted with the user's session, PUT
// uploads to signed storage addresses and GET downloads of signed artifact addresses (neither
// with account headers, https only).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cloud/auth_client.h"
#include "core/agent_runs/agent_run_function.h"
#include "support/app_error.h"

namespace qv::cloud {

// Parses, has the exact scheme "https" and a host.
bool is_safe_signed_url(std::string_view url);

// Posts `body` to `agent-run`; the reply as JSON. Cloud "Quorvelle Cloud 未配置" without a
// function address; the door's failures unchanged; "读取 Agent 响应失败: …"; for a status
// outside 2xx the text at /error/message, else context + "（HTTP n）"; "解析 Agent 响应失败: …".
boost::asio::awaitable<Result<nlohmann::json>> call_agent_run_function(nlohmann::json body,
                                                                       AuthClient& auth,
                                                                       std::string context);

// PUT of `bytes` with Content-Type and `x-upsert: true`, without account headers. Cloud
// context + "上传地址不安全" / "上传失败: …" / "上传失败（HTTP n）".
boost::asio::awaitable<Result<void>> upload_to_signed_url(const CloudClient& client,
                                                          std::string url, std::string bytes,
                                                          std::string content_type,
                                                          std::string context);

// GET of a signed artifact address, as core::agent_runs::AgentRunFunction describes.
boost::asio::awaitable<Result<std::string>> fetch_signed_artifact(const CloudClient& client,
                                                                  std::string url,
                                                                  std::uint64_t max_bytes);

// The run store's view of the cloud over the signed-in account.
std::shared_ptr<core::agent_runs::AgentRunFunction> make_agent_run_function(
    std::shared_ptr<AuthClient> auth);

}  // namespace qv::cloud
