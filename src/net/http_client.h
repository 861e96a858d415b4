// Blocking GETs on the shared HTTP client: the body is streamed to the caller chunk by chunk,
// redirects are followed, the system CA store (plus an optional extra CA file) is trusted, and
// the proxy comes from the standard variables (http_proxy, https_proxy, all_proxy, no_proxy).
// Meant for the blocking pool: a call blocks its thread until the transfer ends.
//
// Thread safety: calls may run on any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/app_error.h"

namespace qv::net {

struct HttpGetOptions {
  std::string url;
  // Limit of the whole transfer; none when zero.
  std::chrono::milliseconds timeout{0};
  // Limit of connecting (DNS, TCP and TLS).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A transfer that receives nothing at all for this long is given up, so that a stalled peer
  // never holds a caller without a timeout forever; none when zero.
  std::chrono::seconds stall_timeout{60};
  // Refuse every scheme but https, for the first request and for every redirect. Otherwise
  // http and https are allowed.
  bool https_only = false;
  // A PEM file of certificates trusted besides the system store; none when empty.
  std::filesystem::path extra_ca_file;
};

// The final response (after redirects) as its body begins.
struct HttpGetHead {
  long status = 0;
  // From Content-Length; nothing when the peer did not say (chunked transfer).
  std::optional<std::uint64_t> content_length;
};

struct HttpSink {
  // Called once before the first chunk (or at the end for an empty body). Returning false
  // stops the transfer; the call then fails with the aborted text.
  std::function<bool(const HttpGetHead&)> on_head;
  // Called for each received chunk of the body, in order. Returning false stops the transfer.
  std::function<bool(std::string_view chunk)> on_chunk;
  // When set, asked several times a second while the transfer runs, also while nothing
  // arrives; returning false stops it (with the aborted text), so that a stop is seen on a
  // stalled peer.
  std::function<bool()> keep_going;
};

// Performs the GET. Gives the final response's head once the body has been read whole, or an
// Other error: "请求超时：<url>" for the timeouts, "请求已中止：<url>" when a callback stopped it,
// "只允许 https 地址：<url>" for a refused scheme, else "网络请求失败（<url>）：<libcurl's
// text>". Response statuses are not errors; the caller looks at `status`. <url> is
// `redact_url` of the request's address.
Result<HttpGetHead> http_get(const HttpGetOptions& options, const HttpSink& sink);

struct HttpBody {
  long status = 0;
  std::string body;
};

// The same with the body collected in memory. A body longer than `max_bytes` fails with
// "响应内容过大：<url>".
Result<HttpBody> http_get_body(const HttpGetOptions& options, std::size_t max_bytes);

// `url` without user info, query and fragment: the form used in messages and logs, since
// queries and user info may carry secrets. A text that does not parse comes back as "<invalid
// url>".
std::string redact_url(std::string_view url);

}  // namespace qv::net
