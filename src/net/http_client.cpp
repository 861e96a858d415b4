/*
 * Translates plain GET options and callbacks into a request for the shared client, runs it on the
 * calling thread and turns failures into messages that show only the redacted address.
 * http_get_body is http_get with a sink that collects the chunks up to a limit.
 */
#include "net/http_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "net/http_request.h"

namespace qv::net {

namespace {

HttpGetHead get_head_of(const HttpHead& head) {
  HttpGetHead out{.status = head.status, .content_length = std::nullopt};
  // A chunked body has no length, whatever else the peer says.
  if (head.header("Transfer-Encoding")) return out;
  // The length counts only when the whole text is one number that fits: "1024" gives 1024, while
  // "12a", "-1" and an empty text give none.
  if (auto text = head.header("Content-Length")) {
    std::uint64_t n = 0;
    const char* end = text->data() + text->size();
    if (auto [at, ec] = std::from_chars(text->data(), end, n); ec == std::errc() && at == end) {
      out.content_length = n;
    }
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "<invalid url>";
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

Result<HttpGetHead> http_get(const HttpGetOptions& options, const HttpSink& sink) {
  const std::string shown = redact_url(options.url);
  HttpRequest request;
  request.url = options.url;
  request.redirects = options.https_only ? Redirects::kHttpsOnly : Redirects::kFollow;
  request.https_only = options.https_only;
  request.timeout = options.timeout;
  request.connect_timeout = options.connect_timeout;
  request.stall_timeout = options.stall_timeout;
  request.extra_ca_file = options.extra_ca_file;
  request.own_connection = true;
  if (sink.on_head) {
    // Capturing by reference is enough here, because the send below returns only after the last
    // callback.
    request.on_head = [&](const HttpHead& head) { return sink.on_head(get_head_of(head)); };
  }
  // Always taken here, so that the body is never collected in memory.
  request.on_chunk = [&](std::string_view chunk) { return !sink.on_chunk || sink.on_chunk(chunk); };
  if (sink.keep_going) request.stop_when = [&] { return !sink.keep_going(); };

  auto response = send_http_request_blocking(std::move(request));
  if (response) return get_head_of(*response);
  switch (response.error().kind) {
    case HttpErrorKind::kCancelled:
      return fail(AppError::other("请求已中止：" + shown));
    case HttpErrorKind::kTimeout:
      return fail(AppError::other("请求超时：" + shown));
    // Without https_only a refusal gets the general message, which carries the client's own
    // detail.
    case HttpErrorKind::kRefused:
      if (options.https_only) return fail(AppError::other("只允许 https 地址：" + shown));
      break;
    default:
      break;
  }
  return fail(AppError::other("网络请求失败（" + shown + "）：" + response.error().detail));
}

Result<HttpBody> http_get_body(const HttpGetOptions& options, std::size_t max_bytes) {
  HttpBody out;
  bool too_large = false;
  HttpSink sink{.on_head = {}, .on_chunk = [&](std::string_view chunk) {
                  // The collected size never exceeds max_bytes, so the subtraction cannot wrap.
                  // With a limit of 10 and 8 held, a chunk of 2 fits and one of 3 stops the
                  // transfer.
                  if (chunk.size() > max_bytes - out.body.size()) {
                    too_large = true;
                    return false;
                  }
                  out.body.append(chunk);
                  return true;
                }};
  auto head = http_get(options, sink);
  // Looked at before the head: stopping from the sink makes http_get fail with the aborted text,
  // which would hide the real reason.
  if (too_large) return fail(AppError::other("响应内容过大：" + redact_url(options.url)));
  if (!head) return fail(head.error());
  out.status = head->status;
  return out;
}

}  // namespace qv::net
