// The one way requests reach a local ComfyUI and the one wording of their failures.
//
// The client speaks plain HTTP/1.1 (over the shared HTTP client) straight to the loopback
// address of an endpoint accepted by check_comfy_endpoint: never through a proxy (whatever the
// environment says) and never following a redirect. Blocking; meant for the blocking pool.
// Thread-safe: a client holds only its limits.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::comfy {

struct ComfyHttpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  // The whole request, body included.
  std::chrono::milliseconds request{std::chrono::seconds(120)};
  // A reply body above this is read as unreadable.
  std::size_t max_body = std::size_t{512} << 20;
};

struct ComfyHttpRequest {
  std::string method = "GET";
  std::string url;  // endpoint + path (and query)
  std::string body;
  std::string content_type;  // sent when the body is not empty
};

struct ComfyHttpReply {
  unsigned status = 0;
  std::string body;
};

class ComfyHttpClient {
 public:
  explicit ComfyHttpClient(ComfyHttpLimits limits = {}) : limits_(limits) {}

  // Sends the request and reads the reply. Fails with Other "无法连接本机 ComfyUI：" + the
  // transport's description when no reply head arrives, and with Other
  // "ComfyUI 返回了无法识别的响应" when the body cannot be read whole.
  Result<ComfyHttpReply> send(const ComfyHttpRequest& request) const;

  // The same, handing the body to `on_chunk` piece by piece as it arrives instead of keeping
  // it; `on_chunk` returning an error ends the call with that error. The reply's body is empty.
  Result<ComfyHttpReply> send_streamed(
      const ComfyHttpRequest& request,
      const std::function<Result<void>(std::string_view chunk)>& on_chunk) const;

  // As send(), but nothing when no connection could be made at all (nothing listens, or the
  // connect time-out passed): a probe tells an absent service from a broken one.
  Result<std::optional<ComfyHttpReply>> send_if_reachable(const ComfyHttpRequest& request) const;

  const ComfyHttpLimits& limits() const { return limits_; }

 private:
  Result<ComfyHttpReply> collect(const ComfyHttpRequest& request, bool* unreachable) const;
  // `unreachable`, when given, tells whether the connection itself failed.
  Result<ComfyHttpReply> exchange(
      const ComfyHttpRequest& request,
      const std::function<Result<void>(std::string_view chunk)>& on_chunk, bool* unreachable) const;

  ComfyHttpLimits limits_;
};

inline constexpr std::string_view kNoConnectionPrefix = "无法连接本机 ComfyUI：";
inline constexpr std::string_view kUnreadableReplyText = "ComfyUI 返回了无法识别的响应";

// The local ComfyUI client: no proxy, no redirects, 5 s to connect, 120 s per request.
Result<ComfyHttpClient> build_comfy_http_client(ComfyHttpLimits limits = {});

// Sends the request and gives the reply body as JSON. The body is parsed before the status is
// looked at, so an error page that is not JSON is "ComfyUI 返回了无法识别的响应"; a status outside
// 200–299 is "ComfyUI 请求失败（<code> <reason>）：" + the first 1500 characters of the reply
// written back as compact JSON.
Result<nlohmann::json> send_comfy_request(const ComfyHttpClient& client,
                                          const ComfyHttpRequest& request);

// The standard reason phrase of a status code, "<unknown status code>" for others.
std::string comfy_reason_phrase(unsigned status);

// One GET of `endpoint` + "/object_info", judged by check_h3_catalogue.
Result<void> check_h3_workflow_nodes(const ComfyHttpClient& client, std::string_view endpoint);

}  // namespace qv::comfy
