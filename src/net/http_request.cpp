/*
 * Runs HTTP exchanges on libcurl's multi interface. configure turns a request into an easy handle,
 * a TransferLoop moves its transfers on with each turn, and the callbacks gather head and body in
 * the Transfer until its completion gets the result. The blocking send drives a loop of its own on
 * the calling thread; the awaitable one uses a loop with a thread per execution context. Other
 * threads reach a loop only through its locked queues and the wakeup, while the active transfers
 * belong to the driving thread.
 */
#include "net/http_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "net/whatwg_url.h"
#include "support/const_text.h"
#include "support/runtime.h"
#include "support/version.h"

namespace qv::net {

namespace {

namespace asio = boost::asio;

constexpr auto kUserAgent = "Quorvelle/" + text::ConstText(kVersion);
// How long a transfer loop may sleep before it looks at stop requests again.
constexpr int kPollMs = 100;

using Completion = std::move_only_function<void(HttpResult)>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// For header names, which are case-insensitive. The casts are needed because tolower is undefined
// for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Judged as a browser reads the address: a stricter reader refuses addresses that browsers and
// curl send as they are ("|", "^", a "%" without two hex digits).
bool is_https(std::string_view url) {
  auto parsed = parse_whatwg_url(url);
  return parsed && parsed->scheme == "https";
}

// One exchange on a transfer loop, which owns it from start to completion.
struct Transfer {
  // Zero until the transfer is queued; real ids start at 1, so 0 can mean "not started".
  std::uint64_t id = 0;
  // Stays here for the whole transfer, because libcurl reads a buffered body straight from this
  // string instead of copying it.
  HttpRequest request;
  Completion done;
  CURL* easy = nullptr;
  // libcurl keeps pointers into these lists and the form below, so they must live as long as the
  // handle uses them.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  char error_text[CURL_ERROR_SIZE] = {0};
  HttpResponse response;
  std::uint64_t read_offset = 0;
  // Set once the current answer's head was judged, whether or not a callback exists; follow()
  // clears it for the next answer.
  bool head_sent = false;
  bool aborted = false;  // a callback said stop
  bool too_large = false;
  bool connected = false;
  bool head_done = false;      // a whole answer head (not a 1xx) has arrived
  bool informational = false;  // the head being read is a 1xx
  std::atomic<bool> cancel{false};
  // kByRule: the accepted target of the current redirect answer, whose body is dropped.
  std::optional<std::string> follow_to;
  long followed = 0;

  // The destructor's body runs before the members go, so the handle is closed while its lists,
  // form and error buffer still exist.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  // Called at the first piece of body and again at the end, so that an answer without a body is
  // judged too; the work is done once per answer. A redirect that will be followed is not shown to
  // on_head. After a refusal later calls return true, which is why callers must also look at
  // `aborted`.
  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    if (accept_redirect()) return true;
    if (request.on_head && !request.on_head(response)) {
      aborted = true;
      return false;
    }
    return true;
  }

  // Applies to kByRule only. With max_redirects 2, `followed` is 0 and 1 for the first two
  // redirects, which may be taken; the third 3xx answer goes to the caller as the final one. The
  // same happens when the rule says no.
  bool accept_redirect() {
    if (request.redirects != Redirects::kByRule || response.status < 300 || response.status > 399 ||
        followed >= request.max_redirects || !request.redirect_rule) {
      return false;
    }
    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    if (!next || !request.redirect_rule(next)) return false;
    // Copied, since the text belongs to the handle and the handle is about to be reused.
    follow_to = next;
    return true;
  }

  // Points the handle at the accepted redirect target; the caller adds it again.
  void follow() {
    request.url = std::move(*follow_to);
    follow_to.reset();
    ++followed;
    read_offset = 0;  // a streamed body goes again from its start
    response = HttpResponse{};
    head_sent = false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  }
};

// libcurl passes one complete header line per call, and any return value other than its length
// ends the transfer. Lines without a colon are skipped.
size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Each response of a redirect chain (and a 100 Continue) starts again with its status line.
  if (line.starts_with("HTTP/")) {
    // Only the last answer's headers are kept, so those of a redirect or a 1xx do not mix with the
    // final ones.
    t->response.headers.clear();
    const auto code = line.find(' ');
    // The digit after the first space decides: "HTTP/1.1 100 Continue" is informational, "HTTP/2
    // 200" is not.
    t->informational = code != std::string_view::npos && line.substr(code + 1).starts_with('1');
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    if (!t->informational) t->head_done = true;
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
      s.remove_suffix(1);
    return s;
  };
  t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim(line.substr(colon + 1))));
  return n;
}

// libcurl calls this when the connection stands, TLS included, and just before the request goes
// out. It therefore separates failures to connect from later ones in HttpReached.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// The head is settled before any byte is passed on. A followed redirect's body is reported as
// consumed but dropped; otherwise the piece goes to on_chunk or, without one, into the response.
// The flags set here tell outcome() why the write failed, as libcurl reports the same code for
// each.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->send_head()) return CURL_WRITEFUNC_ERROR;
  if (t->follow_to) return n;  // the body of a redirect that is followed
  std::string_view piece(data, n);
  if (t->request.on_chunk) {
    if (!t->request.on_chunk(piece)) {
      t->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Tested before appending, so the stored body never passes the limit and the subtraction cannot
  // wrap.
  if (n > t->request.max_body_bytes - t->response.body.size()) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(piece);
  return n;
}

// Asks the source for no more than what is still announced: with body_size 10, offset 8 and room
// for 16, it wants 2. The next call finds nothing left and returns 0, which ends the upload.
size_t on_read(char* into, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::uint64_t left = t->request.body_size - t->read_offset;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (want == 0) return 0;
  auto got = t->request.read_body(t->read_offset, into, want);
  // A source that ends before the announced size would leave the peer waiting.
  if (!got || *got == 0 || *got > want) return CURL_READFUNC_ABORT;
  t->read_offset += *got;
  return *got;
}

// libcurl uses this to rewind a body that it has to send again. Only absolute positions within the
// body are accepted; the exact end is allowed and simply leaves nothing to read.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->request.body_size)
    return CURL_SEEKFUNC_CANTSEEK;
  t->read_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

HttpError error_of(HttpErrorKind kind, std::string detail) {
  return {.kind = kind, .detail = std::move(detail)};
}

// An error of a transfer that was under way, with how far it got.
HttpError error_of(const Transfer& t, HttpErrorKind kind, std::string detail) {
  HttpError e = error_of(kind, std::move(detail));
  e.reached = t.head_done   ? HttpReached::kHead
              : t.connected ? HttpReached::kConnected
                            : HttpReached::kStarted;
  // Stays 0 when no answer arrived.
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &e.status);
  long os_error = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error);
  e.os_error = static_cast<int>(os_error);
  return e;
}

// libcurl's text without the request's address (the error buffer sometimes quotes it).
std::string detail_of(const Transfer& t, CURLcode rc) {
  // libcurl does not fill the buffer for every failure; its general text for the code serves then.
  std::string text = t.error_text[0] ? std::string(t.error_text) : curl_easy_strerror(rc);
  for (const std::string& url : {t.request.url}) {
    for (auto at = text.find(url); !url.empty() && at != std::string::npos; at = text.find(url)) {
      text.replace(at, url.size(), "<url>");
    }
  }
  return text;
}

// The timeout code covers the whole-transfer, connect and stall limits alike. kConnect gathers
// name lookup, connecting and TLS failures. kRefused also arises when a redirect leads to a scheme
// outside the allowed list.
HttpErrorKind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return HttpErrorKind::kConnect;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpErrorKind::kRefused;
    default:
      return HttpErrorKind::kRequest;
  }
}

// Configures the easy handle; an error when the request cannot be expressed.
std::optional<HttpError> configure(Transfer& t) {
  const HttpRequest& r = t.request;
  // Checked before a handle exists, so the first address fails with a clear text; the protocol
  // lists set further down hold redirects to the same rule.
  if (r.https_only || r.redirects == Redirects::kHttpsOnly) {
    if (!is_https(r.url)) return error_of(HttpErrorKind::kRefused, "只允许 https 地址");
  }
  t.easy = curl_easy_init();
  if (!t.easy) return error_of(HttpErrorKind::kRequest, "无法创建连接");
  CURL* h = t.easy;
  for (const auto& hd : r.headers) {
    // A control character (a line break would inject further headers) makes the request
    // invalid; tab is allowed in values.
    auto control = [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    };
    if (std::ranges::any_of(hd.value, control) || std::ranges::any_of(hd.name, control) ||
        hd.name.find(':') != std::string::npos) {
      return error_of(HttpErrorKind::kRefused,
                      "请求头无效: " + (hd.sensitive ? "<hidden>" : hd.name));
    }
    // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove the
    // header instead.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    // On failure the old list remains valid and owned. On success libcurl returns the same head
    // for a list that was not empty, so the pointer is released before reset; otherwise reset
    // would free the list it is given.
    curl_slist* next = curl_slist_append(t.headers.get(), line.c_str());
    if (!next) return error_of(HttpErrorKind::kRequest, "内存不足");
    (void)t.headers.release();
    t.headers.reset(next);
  }
  // A name with a colon and no value stops libcurl from sending its own default header of that
  // name.
  for (const auto& name : r.omit_headers) {
    curl_slist* next = curl_slist_append(t.headers.get(), (name + ":").c_str());
    if (!next) return error_of(HttpErrorKind::kRequest, "内存不足");
    (void)t.headers.release();
    t.headers.reset(next);
  }
  // No "Expect: 100-continue" pause before large bodies.
  if (curl_slist* next = curl_slist_append(t.headers.get(), "Expect:")) {
    (void)t.headers.release();
    t.headers.reset(next);
  }
  const bool https = r.https_only || r.redirects == Redirects::kHttpsOnly;
  const char* protocols = https ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would not work with transfers on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  // With kToHttps the first request may use http, but a redirect may lead only to https.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   r.redirects == Redirects::kToHttps ? "https" : protocols);
  // Under kByRule libcurl must not follow by itself: the loop sees the 3xx answer, asks the rule
  // and sends the handle again.
  const bool curl_follows = r.redirects == Redirects::kFollow ||
                            r.redirects == Redirects::kHttpsOnly ||
                            r.redirects == Redirects::kToHttps;
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, curl_follows ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.max_redirects);
  // Without this libcurl turns a POST into a GET on 301, 302 and 303.
  if (r.keep_post_on_redirect) curl_easy_setopt(h, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
  if (r.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.c_str());
  for (const auto& entry : r.connect_to) {
    curl_slist* next = curl_slist_append(t.connect_to.get(), entry.c_str());
    if (!next) return error_of(HttpErrorKind::kRequest, "内存不足");
    (void)t.connect_to.release();
    t.connect_to.reset(next);
  }
  if (t.connect_to) curl_easy_setopt(h, CURLOPT_CONNECT_TO, t.connect_to.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  // The handle now holds this Transfer's address in several options, so the object must not move;
  // start() puts it on the heap for that reason.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // The way turn() gets from a finished handle back to its Transfer.
  curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
  // An empty proxy also switches off the proxy variables of the environment.
  if (r.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (r.own_connection) {
    // Neither takes an open connection from the pool nor leaves this one there.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!r.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, r.range.c_str());
  if (r.timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  // Zero leaves libcurl's default connect limit in force; it does not mean unlimited.
  if (r.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  }
  if (r.stall_timeout.count() > 0) {
    // Less than one byte per second over stall_timeout seconds counts as stalled and ends as a
    // timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stall_timeout.count()));
  }
  if (!r.extra_ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, r.extra_ca_file.c_str());

  // The first form present wins: multipart, then a streamed body, then the buffered one. Each
  // libcurl option below implies a method of its own, and CUSTOMREQUEST only replaces the word
  // sent when another was asked for.
  if (!r.multipart.empty()) {
    t.mime.reset(curl_mime_init(h));
    for (const auto& p : r.multipart) {
      curl_mimepart* part = curl_mime_addpart(t.mime.get());
      curl_mime_name(part, p.name.c_str());
      if (!p.file.empty()) {
        if (curl_mime_filedata(part, p.file.c_str()) != CURLE_OK) {
          return error_of(HttpErrorKind::kRequest, "无法读取上传文件");
        }
      } else {
        // libcurl copies the data here; passing the size lets it contain zero bytes.
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      // filedata sets the file's own name; an explicit one (or none) replaces it.
      curl_mime_filename(part, p.filename.empty() ? nullptr : p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, t.mime.get());
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.read_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    // The announced length, which on_read has to deliver in full.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body_size));
    if (r.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    // No body follows, so on_body never runs and the head is judged when the transfer ends.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // The size is given explicitly, so zero bytes in the body do not cut it short. A GET with a
    // body also comes this way, as does a DELETE without one, which sends length 0.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  return std::nullopt;
}

// A curl multi handle and the transfers on it. Whoever drives it calls `turn` over and over on
// one thread; `start` and `cancel` may be called from any thread.
class TransferLoop {
 public:
  // libcurl's global setup has to come before any handle and is shared by all loops, hence the
  // process-wide flag.
  TransferLoop() {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
  }
  ~TransferLoop() {
    // The easy handles must leave the multi handle before it is cleaned up.
    drop();
    curl_multi_cleanup(multi_);
  }
  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // Configures on the caller's thread. If that fails, `done` runs right here, before start returns
  // 0; otherwise it runs later on the driving thread. The multi handle is only woken, since adding
  // a transfer to it is the driving thread's business.
  std::uint64_t start(HttpRequest request, Completion done) {
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    if (auto err = configure(*t)) {
      auto d = std::move(t->done);
      d(std::unexpected(std::move(*err)));
      return 0;
    }
    std::lock_guard lock(mu_);
    const std::uint64_t id = t->id = ++next_id_;
    incoming_.push_back(std::move(t));
    curl_multi_wakeup(multi_);
    return id;
  }

  // Only leaves a note for the driving thread. An id that has finished by then is ignored.
  void cancel(std::uint64_t id) {
    std::lock_guard lock(mu_);
    cancelled_.push_back(id);
    curl_multi_wakeup(multi_);
  }

  // Ends the wait of a `turn` under way.
  void wake() { curl_multi_wakeup(multi_); }

  // Drops the transfers still under way without calling their completions. Not while a `turn`
  // runs.
  void drop() {
    for (auto& [id, t] : active_) curl_multi_remove_handle(multi_, t->easy);
    active_.clear();
    std::lock_guard lock(mu_);
    incoming_.clear();
  }

  // Takes new transfers and stop requests, moves every transfer on, completes the finished ones
  // and waits up to kPollMs for more to do.
  void turn() {
    take_requests();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      // Copied at once, because the message is no longer valid after the handle is removed.
      const CURLcode rc = msg->data.result;
      // The transfer keeps its id and its place among the active ones. Removing and adding the
      // handle again is what makes libcurl start it anew.
      if (rc == CURLE_OK && t->send_head() && t->follow_to) {
        curl_multi_remove_handle(multi_, t->easy);
        t->follow();
        curl_multi_add_handle(multi_, t->easy);
        continue;
      }
      finish(t->id, outcome(*t, rc));
    }
    // A wakeup sent before this wait ends it immediately, so work queued during the turn is not
    // left lying.
    curl_multi_poll(multi_, nullptr, 0, kPollMs, nullptr);
  }

 private:
  // Taking the node out first means the transfer is no longer listed when its completion runs, and
  // a second finish for the same id does nothing.
  void finish(std::uint64_t id, HttpResult result) {
    auto node = active_.extract(id);
    if (node.empty()) return;
    Transfer& t = *node.mapped();
    curl_multi_remove_handle(multi_, t.easy);
    auto done = std::move(t.done);
    node.mapped().reset();  // frees the handle before the caller resumes
    done(std::move(result));
  }

  // For an answer without a body, on_head may run for the first time here and still refuse. On
  // failure our own flags come before libcurl's code, which would only say that writing failed.
  HttpResult outcome(Transfer& t, CURLcode rc) {
    if (rc == CURLE_OK) {
      if (!t.send_head() || t.aborted) {
        return std::unexpected(error_of(t, HttpErrorKind::kCancelled, "请求已中止"));
      }
      return std::move(t.response);
    }
    if (t.too_large) return std::unexpected(error_of(t, HttpErrorKind::kTooLarge, "响应内容过大"));
    if (t.aborted) return std::unexpected(error_of(t, HttpErrorKind::kCancelled, "请求已中止"));
    return std::unexpected(error_of(t, kind_of(rc), detail_of(t, rc)));
  }

  // The queues are swapped out under the lock and handled after it, so a completion called from
  // here may use start or cancel on this loop without a deadlock.
  void take_requests() {
    std::vector<std::unique_ptr<Transfer>> incoming;
    std::vector<std::uint64_t> cancelled;
    {
      std::lock_guard lock(mu_);
      incoming.swap(incoming_);
      cancelled.swap(cancelled_);
    }
    // New transfers go in before the cancellations are applied, so one that was started and
    // cancelled between two turns is still found.
    for (auto& t : incoming) {
      curl_multi_add_handle(multi_, t->easy);
      active_.emplace(t->id, std::move(t));
    }
    for (auto id : cancelled) {
      if (auto it = active_.find(id); it != active_.end()) it->second->cancel = true;
    }
    // Collected first, because finish removes entries from the map being walked.
    std::vector<std::pair<std::uint64_t, HttpError>> stopped;
    for (auto& [id, t] : active_) {
      if (t->cancel || t->request.stop.stop_requested() ||
          (t->request.stop_when && t->request.stop_when())) {
        stopped.emplace_back(id, error_of(*t, HttpErrorKind::kCancelled, "请求已取消"));
      }
    }
    for (auto& [id, error] : stopped) finish(id, std::unexpected(std::move(error)));
  }

  CURLM* multi_ = nullptr;
  // Guards next_id_, incoming_ and cancelled_.
  std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancelled_;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // driving thread only
};

// The transfer thread of one execution context (the runtime's worker pool, in the program): made
// when the context first awaits a request, stopped and joined when the context shuts down, so
// that no transfer outlives the pool its completions go to.
class TransferService : public asio::execution_context::service {
 public:
  using key_type = TransferService;
  // The key under which asio finds this service in a context.
  static inline asio::execution_context::id id;

  explicit TransferService(asio::execution_context& context)
      : asio::execution_context::service(context) {}
  // Two first requests at once may make two of these; the one asio keeps is the one used, so
  // the thread starts with the first use, not here.
  ~TransferService() override { stop(); }

  // The first call starts the thread; later ones return the same loop.
  TransferLoop& loop() {
    std::call_once(started_, [this] {
      thread_ = std::thread([this] {
        while (!stopping_.load()) loop_.turn();
      });
    });
    return loop_;
  }

 private:
  void shutdown() override {
    // The thread must be joined first, since drop may not run alongside a turn.
    stop();
    // Their completions hold work of this context's executors: gone before the context.
    loop_.drop();
  }

  // The flag is set before the wakeup; the other way round the thread could wake, still see false
  // and sleep again. A second call, from the destructor after shutdown, finds nothing to join.
  void stop() {
    stopping_.store(true);
    loop_.wake();
    if (thread_.joinable()) thread_.join();
  }

  TransferLoop loop_;
  std::atomic<bool> stopping_{false};
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace

// With repeated headers the first one wins.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

HttpRequest& HttpRequest::header(std::string name, std::string value, bool sensitive) {
  headers.push_back({std::move(name), std::move(value), sensitive});
  return *this;
}

// Adds its header without looking for an earlier Content-Type.
HttpRequest& HttpRequest::json_body(std::string json_text) {
  body = std::move(json_text);
  return header("Content-Type", "application/json");
}

namespace {

// Starts the transfer for an awaiting operation and ties its cancellation slot to it. A named
// type, not a lambda: the initiation travels through asio's own coroutine frame.
struct StartTransfer {
  // Held by pointer so that the const call operator can move the request out; the operator is
  // therefore good for one call.
  std::shared_ptr<HttpRequest> request;

  template <class Handler>
  void operator()(Handler handler) const {
    // Slot and executor are read now, because the handler is moved into the completion below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto home = asio::get_associated_executor(handler);
    TransferLoop* loop = &asio::use_service<TransferService>(home.context()).loop();
    // Keeps the context from running out of work while the transfer is on another thread.
    auto work = asio::make_work_guard(home);
    // Set once the transfer is known, so a cancellation that comes first is not lost.
    auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (slot.is_connected()) {
      // Either this finds the id and cancels, or the id is not stored yet and the check after
      // start sees the flag. If both happen, the second cancel is harmless.
      slot.assign([loop, id, cancelled](asio::cancellation_type) {
        cancelled->store(true);
        if (auto n = id->load()) loop->cancel(n);
      });
    }
    const auto started =
        loop->start(std::move(*request),
                    [handler = std::move(handler), work = std::move(work)](HttpResult r) mutable {
                      // The completion runs on the transfer thread, or inside start when the
                      // request could not be configured, so the handler is passed on with its work
                      // guard and not called directly.
                      post_with_work(std::move(work),
                                     [handler = std::move(handler), r = std::move(r)]() mutable {
                                       // The transfer is over, so its cancellation hook is removed
                                       // before the handler goes on.
                                       auto s = asio::get_associated_cancellation_slot(handler);
                                       if (s.is_connected()) s.clear();
                                       std::move(handler)(std::move(r));
                                     });
                    });
    id->store(started);
    // Zero means the request failed in configure and was already completed.
    if (started != 0 && cancelled->load()) loop->cancel(started);
  }
};

}  // namespace

// Nothing is sent until the returned awaitable is awaited.
asio::awaitable<HttpResult> send_http_request(HttpRequest request) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(HttpResult)>(
      StartTransfer{std::make_shared<HttpRequest>(std::move(request))}, asio::use_awaitable);
}

HttpResult send_http_request_blocking(HttpRequest request) {
  // Driven here: the calling thread waits anyway.
  TransferLoop loop;
  std::optional<HttpResult> result;
  // A request that cannot be configured fills `result` within this call, and the loop below is
  // then never entered.
  loop.start(std::move(request), [&result](HttpResult r) { result.emplace(std::move(r)); });
  while (!result) loop.turn();
  return std::move(*result);
}

std::string_view reason_phrase(long status) {
  static const std::map<long, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A status outside the table, such as 299, gets a placeholder. The views point at literals and
  // stay valid.
  auto it = kPhrases.find(status);
  return it == kPhrases.end() ? std::string_view("<unknown status code>") : it->second;
}

// 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
std::string status_with_reason(long status) {
  return std::to_string(status) + " " + std::string(reason_phrase(status));
}

}  // namespace qv::net
