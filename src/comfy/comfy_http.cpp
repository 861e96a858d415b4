/*
 * Makes one blocking HTTP request to a local ComfyUI and turns the outcome into a status with a
 * body, or into an error that tells a missing reply from a broken one. The three public sends all
 * end in exchange, which builds the request and passes body pieces to a sink; collect is the sink
 * that gathers them in memory for two of them. Connection failures travel beside the error through
 * an optional flag, so that a probe can treat them as an ordinary answer. The JSON helpers at the
 * end build on send and add the status check.
 */
#include "comfy/comfy_http.h"

#include <system_error>

#include "core/comfy/readiness.h"
#include "net/http_request.h"
#include "net/whatwg_url.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::comfy {
namespace {

AppError no_connection(std::string_view why) {
  return other_error(std::string(kNoConnectionPrefix) + std::string(why));
}

struct Target {
  std::string host_header;  // host[:port], brackets kept
  std::string path;         // path and query
};

Result<Target> target_of(std::string_view url_text) {
  auto url = net::parse_whatwg_url(url_text);
  if (!url || url->scheme != "http" || !url->host || url->host->empty()) {
    return fail(no_connection("invalid URL " + std::string(url_text)));
  }
  Target t;
  t.host_header = *url->host + (url->port ? ":" + std::to_string(*url->port) : "");
  t.path = url->pathname() + (url->query ? "?" + *url->query : "");
  return t;
}

constexpr std::string_view kTimedOut = "operation timed out";

// The failure in the system's own words ("Connection refused", "end of stream"), the way these
// texts have always read, rather than libcurl's sentences.
std::string failure_text(const net::HttpError& e) {
  // A time-out is tested first because it can strike at any stage, and its wording must not depend
  // on how far the request got.
  if (e.kind == net::HttpErrorKind::kTimeout) return std::string(kTimedOut);
  if (e.reached < net::HttpReached::kConnected && e.os_error != 0) {
    return std::system_category().message(e.os_error);
  }
  if (e.detail == "Empty reply from server") return "end of stream";
  // What follows the prefix is the system's own text: "Recv failure: Connection reset by peer"
  // becomes "Connection reset by peer".
  for (std::string_view prefix : {"Recv failure: ", "Send failure: "}) {
    if (e.detail.starts_with(prefix)) return e.detail.substr(prefix.size());
  }
  return e.detail;
}

}  // namespace

Result<ComfyHttpReply> ComfyHttpClient::send(const ComfyHttpRequest& request) const {
  return collect(request, nullptr);
}

// The flag is looked at before the error, so a failed connection yields an empty optional and its
// error text is dropped. A refused URL leaves the flag false, since exchange returns before
// setting it, and therefore comes back as an error.
Result<std::optional<ComfyHttpReply>> ComfyHttpClient::send_if_reachable(
    const ComfyHttpRequest& request) const {
  bool unreachable = false;
  auto reply = collect(request, &unreachable);
  if (unreachable) return std::optional<ComfyHttpReply>();
  if (!reply) return fail(std::move(reply.error()));
  return std::optional<ComfyHttpReply>(std::move(*reply));
}

Result<ComfyHttpReply> ComfyHttpClient::collect(const ComfyHttpRequest& request,
                                                bool* unreachable) const {
  std::string body;
  auto reply = QV_TRY(exchange(
      request,
      [&](std::string_view chunk) -> Result<void> {
        // Checked before appending, so the body never grows past the limit; one of exactly
        // max_body bytes is still accepted. With a limit of 10 and 8 bytes held, a piece of 2 fits
        // and a piece of 3 ends the call.
        if (body.size() + chunk.size() > limits_.max_body)
          return fail(other_error(kUnreadableReplyText));
        body.append(chunk);
        return {};
      },
      unreachable));
  reply.body = std::move(body);
  return reply;
}

Result<ComfyHttpReply> ComfyHttpClient::send_streamed(
    const ComfyHttpRequest& request,
    const std::function<Result<void>(std::string_view chunk)>& on_chunk) const {
  return exchange(request, on_chunk, nullptr);
}

Result<ComfyHttpReply> ComfyHttpClient::exchange(
    const ComfyHttpRequest& request,
    const std::function<Result<void>(std::string_view chunk)>& on_chunk, bool* unreachable) const {
  const auto target = QV_TRY(target_of(request.url));
  if (limits_.request.count() <= 0) {
    // No time at all: the connection is never made.
    if (unreachable) *unreachable = true;
    return fail(no_connection(kTimedOut));
  }
  net::HttpRequest r;
  r.method = request.method;
  r.url = "http://" + target.host_header + target.path;
  r.header("Accept", "application/json");
  r.header("Connection", "close");
  // A POST counts as having a body even when it is empty, so its content type, if given, is still
  // sent.
  const bool has_body = !request.body.empty() || request.method == "POST";
  if (has_body && !request.content_type.empty()) r.header("Content-Type", request.content_type);
  if (has_body) r.body = request.body;
  if (request.content_type.empty()) r.omit_headers.push_back("Content-Type");
  r.user_agent = false;
  // The local service is never reached through a proxy, whatever the environment says.
  r.no_proxy = true;
  r.own_connection = true;
  r.redirects = net::Redirects::kNone;
  r.connect_timeout = limits_.connect;
  r.timeout = limits_.request;
  r.stall_timeout = std::chrono::seconds(0);
  // The transport's callback can only answer true or false, so the sink's error is kept here until
  // the call returns. The lambda holds references to locals, which is sound because the call
  // blocks until the transfer is over.
  std::optional<AppError> sink_error;
  r.on_chunk = [&](std::string_view chunk) {
    if (auto taken = on_chunk(chunk); !taken) {
      sink_error = std::move(taken.error());
      return false;
    }
    return true;
  };

  auto reply = net::send_http_request_blocking(std::move(r));
  if (reply) {
    // Any status counts as success at this level, 404 and 500 included; judging it is left to the
    // caller.
    if (unreachable) *unreachable = false;
    return ComfyHttpReply{.status = static_cast<unsigned>(reply->status), .body = {}};
  }
  const net::HttpError& e = reply.error();
  if (unreachable) *unreachable = e.reached < net::HttpReached::kConnected;
  // The order of these tests picks the message: without a reply head it is a connection failure,
  // after the head the sink's own error wins, and otherwise the body broke off on the way.
  if (e.reached < net::HttpReached::kHead) return fail(no_connection(failure_text(e)));
  if (sink_error) return fail(std::move(*sink_error));
  return fail(other_error(kUnreadableReplyText));
}

Result<ComfyHttpClient> build_comfy_http_client(ComfyHttpLimits limits) {
  return ComfyHttpClient(limits);
}

std::string comfy_reason_phrase(unsigned status) {
  return std::string(net::reason_phrase(static_cast<long>(status)));
}

Result<nlohmann::json> send_comfy_request(const ComfyHttpClient& client,
                                          const ComfyHttpRequest& request) {
  const auto reply = QV_TRY(client.send(request));
  auto value = json::parse_json(reply.body);
  if (!value) return fail(other_error(kUnreadableReplyText));
  if (reply.status < 200 || reply.status > 299) {
    // The parsed value is written back rather than the raw body, so the message has no line breaks
    // or indentation from the server's layout. If it cannot be written, the message simply ends
    // after the colon.
    const auto text = json::write_compact(*value).value_or(std::string());
    return fail(other_error("ComfyUI 请求失败（" + std::to_string(reply.status) + " " +
                            comfy_reason_phrase(reply.status) + "）：" +
                            std::string(text::truncate_scalars(text, 1500))));
  }
  return std::move(*value);
}

// The path is appended as it stands, so `endpoint` must not end in a slash. A failed request is
// returned before the catalogue is judged.
Result<void> check_h3_workflow_nodes(const ComfyHttpClient& client, std::string_view endpoint) {
  const auto catalogue =
      QV_TRY(send_comfy_request(client, {.url = std::string(endpoint) + "/object_info"}));
  return core::comfy::check_h3_catalogue(catalogue);
}

}  // namespace qv::comfy
