#include "net/http_client.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <mutex>

#include "support/const_text.h"
#include "support/version.h"

namespace qv::net {

namespace {

constexpr auto kUserAgent = "Quorvelle/" + text::ConstText(kVersion);

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* handle = nullptr;
  const HttpSink* sink = nullptr;
  bool head_sent = false;
  bool aborted = false;
  HttpHead head;

  bool send_head() {
    if (head_sent) return true;
    head_sent = true;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      head.content_length = static_cast<std::uint64_t>(length);
    }
    if (sink->on_head && !sink->on_head(head)) {
      aborted = true;
      return false;
    }
    return true;
  }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t->send_head()) return CURL_WRITEFUNC_ERROR;
  if (t->sink->on_chunk && !t->sink->on_chunk(std::string_view(data, n))) {
    t->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int check_keep_going(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->sink->keep_going()) return 0;
  t->aborted = true;
  return 1;
}

bool is_https(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  auto scheme = parsed->scheme_id();
  return scheme == boost::urls::scheme::https;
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

Result<HttpHead> http_get(const HttpGetOptions& options, const HttpSink& sink) {
  const std::string shown = redact_url(options.url);
  if (options.https_only && !is_https(options.url)) {
    return fail(AppError::other("只允许 https 地址：" + shown));
  }
  ensure_curl_global();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail(AppError::other("网络请求失败（" + shown + "）：无法创建连接"));
  CURL* h = handle.get();

  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;
  char error_text[CURL_ERROR_SIZE] = {0};
  const char* protocols = options.https_only ? "https" : "http,https";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& line : options.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail(AppError::other("网络请求失败（" + shown + "）：内存不足"));
    headers.release();
    headers.reset(next);
  }

  curl_easy_setopt(h, CURLOPT_URL, options.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM for DNS time-outs
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (sink.keep_going) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_keep_going);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (options.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  if (options.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  }
  if (!options.extra_ca_file.empty()) {
    // The built-in CA folder stays in use beside the file, so the system store still counts.
    curl_easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    if (!transfer.send_head()) return fail(AppError::other("请求已中止：" + shown));
    return transfer.head;
  }
  if (transfer.aborted) return fail(AppError::other("请求已中止：" + shown));
  if (rc == CURLE_OPERATION_TIMEDOUT) return fail(AppError::other("请求超时：" + shown));
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && options.https_only) {
    return fail(AppError::other("只允许 https 地址：" + shown));
  }
  std::string detail = error_text[0] ? std::string(error_text) : curl_easy_strerror(rc);
  return fail(AppError::other("网络请求失败（" + shown + "）：" + detail));
}

Result<HttpBody> http_get_body(const HttpGetOptions& options, std::size_t max_bytes) {
  HttpBody out;
  bool too_large = false;
  HttpSink sink{.on_head = {}, .on_chunk = [&](std::string_view chunk) {
                  if (chunk.size() > max_bytes - out.body.size()) {
                    too_large = true;
                    return false;
                  }
                  out.body.append(chunk);
                  return true;
                }};
  auto head = http_get(options, sink);
  if (too_large) return fail(AppError::other("响应内容过大：" + redact_url(options.url)));
  if (!head) return fail(head.error());
  out.status = head->status;
  return out;
}

}  // namespace qv::net
