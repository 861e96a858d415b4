// General HTTP requests on libcurl: any method, headers (sensitive ones never printed), a body
// held in memory or multipart parts, redirects by rule, proxies from the standard variables or
// none, connect/whole-request/stall limits, Range, and cancellation.
//
// Awaited transfers run on one transfer thread (a curl multi handle) per execution context, made
// on the context's first request and stopped with it, so an awaiting coroutine holds no thread
// while its request is under way: any number of hung requests cost no pool thread. Blocking
// ones run on the calling thread, each on a handle of its own. `send_http_request` awaits on the
// caller's executor; cancellation of the awaiting
// operation (an asio cancellation slot, e.g. through `||` with a timer) or a stop request on
// `HttpRequest::stop` ends the transfer within 200 ms.
//
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::net {

struct HttpHeader {
  std::string name;
  std::string value;
  // Never printed in a log or error (Authorization, keys, cookies).
  bool sensitive = false;
};

enum class Redirects {
  kNone,       // a 3xx answer is returned as it is
  kFollow,     // http and https targets
  kHttpsOnly,  // every target must be https, the first one included
  kToHttps,    // followed to https targets only; the first address may be http
  kByRule,     // followed while `redirect_rule` accepts the target; else returned as it is
};

// One part of a multipart/form-data body: bytes in memory, or a file read while sending.
struct MultipartPart {
  std::string name;
  std::string data;
  std::filesystem::path file;  // used instead of `data` when not empty
  std::string filename;        // the part's file name; none when empty
  std::string content_type;    // none when empty
};

struct HttpHead {
  long status = 0;
  // Headers of the final answer (after redirects), in arrival order; names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of `name` (compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent as it is; with `multipart` set it must be empty
  std::vector<MultipartPart> multipart;
  // A body read while it is sent, instead of `body`: `body_size` bytes are announced, and
  // `read_body(offset, into, n)` gives the next piece from `offset` (at most `n` bytes; a rewind
  // for a redirect starts again at 0). Fewer bytes than announced, or no value, fail the
  // exchange. Called on the thread that runs the transfer: keep each read short.
  std::function<std::optional<std::size_t>(std::uint64_t offset, char* into, std::size_t n)>
      read_body;
  std::uint64_t body_size = 0;
  Redirects redirects = Redirects::kNone;
  long max_redirects = 10;
  // With kByRule: whether to follow to this absolute address (any thread).
  std::function<bool(std::string_view url)> redirect_rule;
  // A POST stays a POST with its body through 301, 302 and 303 as well (libcurl following).
  bool keep_post_on_redirect = false;
  // Refuse every scheme but https, redirects included.
  bool https_only = false;
  // Go direct even when http_proxy/https_proxy/all_proxy are set.
  bool no_proxy = false;
  // Limit of connecting (DNS, TCP, TLS); none when zero.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Limit of the whole exchange; none when zero.
  std::chrono::milliseconds timeout{0};
  // An exchange that receives nothing for this long is given up (a timeout); none when zero.
  std::chrono::seconds stall_timeout{60};
  // "first-last" or "first-" bytes; none when empty.
  std::string range;
  // A PEM file trusted besides the system store; none when empty.
  std::filesystem::path extra_ca_file;
  // The body is collected in memory up to this size, unless `on_chunk` takes it.
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Streaming: called on the thread that runs the transfer, once with the head and then per piece
  // of the body; returning false ends the exchange (kCancelled). Keep them short: they hold up
  // every other transfer while they run.
  std::function<bool(const HttpHead&)> on_head;
  std::function<bool(std::string_view)> on_chunk;
  // A stop requested here ends the exchange with kCancelled.
  std::stop_token stop;
  // Asked at least every 100 ms on the thread that runs the transfer, also while nothing
  // arrives; true ends the exchange with kCancelled. Keep it to a flag read.
  std::function<bool()> stop_when;
  // libcurl connect-to entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (tests map host
  // names onto loopback fakes with them).
  std::vector<std::string> connect_to;
  // Send the program's User-Agent.
  bool user_agent = true;
  // A connection of its own, closed when the exchange ends: none left open to the peer after.
  bool own_connection = false;
  // Headers libcurl adds on its own that are left out, by name (e.g. the form Content-Type it
  // gives a POST that names none).
  std::vector<std::string> omit_headers;

  // Adds a header; `sensitive` keeps it out of every print.
  HttpRequest& header(std::string name, std::string value, bool sensitive = false);
  // POST-style JSON body with its content type.
  HttpRequest& json_body(std::string json_text);
};

struct HttpResponse : HttpHead {
  std::string body;  // empty when `on_chunk` took it
};

enum class HttpErrorKind {
  kTimeout,   // connect, whole-request or stall limit
  kConnect,   // DNS, TCP or TLS set-up
  kRequest,   // anything else while sending or receiving
  kRefused,   // a scheme refused by https_only, or a request that could not be built
  kTooLarge,  // body beyond max_body_bytes
  kCancelled,
};

// How far a failed exchange got.
enum class HttpReached {
  kNothing,    // refused or not built: nothing was sent
  kStarted,    // no connection was made (name, connect or time-out before it)
  kConnected,  // connected, but no whole answer head arrived
  kHead,       // an answer head arrived whole; what followed broke off
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::kRequest;
  // libcurl's description, with the request's URL never in it.
  std::string detail;
  HttpReached reached = HttpReached::kNothing;
  // The status line of the last answer that began, a redirect's included; 0 when none did.
  long status = 0;
  // The system's error number of the last failed connect or transfer; 0 when none.
  int os_error = 0;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Sends on the transfer thread of the awaiting coroutine's execution context; resumes on the
// coroutine's executor. The context's shutdown drops what is still under way.
boost::asio::awaitable<HttpResult> send_http_request(HttpRequest request);

// The same, run on the calling thread until the exchange ends (for blocking-pool work).
HttpResult send_http_request_blocking(HttpRequest request);

// "Internal Server Error" for 500; "<unknown status code>" for a code without a standard
// phrase.
std::string_view reason_phrase(long status);
// "500 Internal Server Error": the number, a space and its phrase.
std::string status_with_reason(long status);

}  // namespace qv::net
