/*
 * Downloads one pinned file by trying the hub address, if there is one, and then object storage,
 * both working on the same partial file. Each route loops over attempts: a request asks for the
 * bytes after those already held, its callbacks check the reply and append to the partial file,
 * and the resulting size decides whether to retry or verify. Only a partial file of the pinned
 * size is hashed, and only a matching digest lets it be renamed to the target. File checks and
 * hashing go through run_blocking, and the cancel flag is polled throughout.
 */
#include "comfy/comfy_download.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "net/cloud_access.h"
#include "net/cloud_functions.h"
#include "net/http_request.h"
#include "net/whatwg_url.h"
#include "support/digest.h"
#include "support/json_read.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/unique_fd.h"

namespace qv::comfy {

namespace {

namespace stdfs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using core::comfy::kAccountChangedText;
using core::comfy::kSetupCancelledText;

constexpr std::string_view kVerifyExistingFailedText = "已存在的文件校验失败：";
constexpr std::string_view kVerifyExistingHintText = "。请移走该文件后重试";
constexpr std::string_view kPartialTooLargeText = "断点文件大小异常，请更换安装位置";
constexpr std::string_view kDigestMismatchText = "下载校验失败，损坏的临时文件已清除，请重试";
constexpr std::string_view kAttemptsUsedText = "下载暂时中断，已保留进度，点击重试可继续";
constexpr std::string_view kBadRangeText = "下载服务器返回了错误的断点范围";
constexpr std::string_view kTooManyBytesText = "下载文件超过已知大小";
constexpr std::string_view kGrantUnconfiguredText = "下载授权服务未配置";
constexpr std::string_view kGrantRefusedText = "获取下载授权失败，请稍后重试";
constexpr std::string_view kGrantUnreadableText = "下载授权响应无效";
constexpr std::string_view kGrantBadUrlText = "下载授权地址无效";
constexpr std::string_view kGrantMismatchText = "下载授权与固定安装资源不匹配，请更新客户端";
constexpr std::string_view kGrantLabel = "获取安装下载授权失败";

constexpr int kMaxAttempts = 4;
constexpr long kMaxHubRedirects = 4;
constexpr auto kCancelPoll = std::chrono::milliseconds(200);
constexpr std::size_t kDigestPiece = 1 << 20;

AppError other(std::string_view text) { return AppError::other(std::string(text)); }

struct DownloadGrant {
  std::string url;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  static constexpr auto json_record = json::record(
      {.name = "DownloadGrant"}, json::field("url", &DownloadGrant::url),
      json::field("file", &DownloadGrant::file), json::field("size", &DownloadGrant::size),
      json::field("sha256", &DownloadGrant::sha256));
};

struct GrantRequest {
  std::string version;
  std::string file;
  static constexpr auto json_record =
      json::record({.name = "GrantRequest"}, json::field("version", &GrantRequest::version),
                   json::field("file", &GrantRequest::file));
};

// The character before the suffix must be a dot: for the domain example.com, a.example.com fits
// but badexample.com does not.
bool host_in_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// Judges one redirect target; an address that does not parse is refused like one with a wrong
// host.
bool hub_redirect_allowed(std::string_view url, std::string_view domain) {
  auto u = net::parse_whatwg_url(url);
  return u && u->scheme == "https" && u->host && !u->port && u->username.empty() &&
         u->password.empty() && host_in_domain(*u->host, domain);
}

// Resumes after `delay`, or fails with the cancel text as soon as `cancel` is
// seen set.
boost::asio::awaitable<Result<void>> wait_unless_cancelled(std::chrono::milliseconds delay,
                                                           const std::atomic<bool>& cancel) {
  // Named first: GCC 12 mishandles a co_await inside a constructor's arguments.
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  const auto until = std::chrono::steady_clock::now() + delay;
  for (;;) {
    // Tested before the deadline, so a cancel wins even when the delay has already run out.
    if (cancel.load()) co_return fail(other(kSetupCancelledText));
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return Result<void>{};
    // Sleeps in slices of at most 200 ms so that the flag is read between them; a delay of 500 ms
    // becomes about 200, 200 and 100.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, kCancelPoll));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Finishes when `cancel` is set; raced against a request so that it ends the
// request.
boost::asio::awaitable<void> until_cancelled(const std::atomic<bool>& cancel) {
  // Named first: GCC 12 mishandles a co_await inside a constructor's arguments.
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (!cancel.load()) {
    timer.expires_after(kCancelPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

Result<std::uint64_t> size_of(const stdfs::path& path) {
  std::error_code ec;
  auto n = stdfs::file_size(path, ec);
  if (ec) return fail(AppError::io(ec));
  return n;
}

// Moves the verified partial file into place; never replaces a file that
// appeared meanwhile.
Result<void> move_into_place(const stdfs::path& from, const stdfs::path& to) {
  // RENAME_NOREPLACE makes the existence test and the rename one kernel operation. A separate
  // check beforehand would leave a gap in which another process could create the target and lose
  // it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return fail(AppError::io_errno(errno));
  }
  return {};
}

// What the transfer thread learnt of one request.
struct Exchange {
  // kNone means that no reply head was judged, kRetry that the status allows another attempt, and
  // kBody that the partial file is open for writing. kFinal is set while a head is being judged
  // and stays only when an error was stored.
  enum class Head { kNone, kRetry, kBody, kFinal };
  Head head = Head::kNone;
  std::optional<AppError> error;  // ends the download
  UniqueFd part;
  std::uint64_t have = 0;  // bytes in the partial file
};

// Keeps a reference to the arguments and hands `this` to callbacks and blocking work, so both the
// arguments and this object must stay alive until run() has finished.
class FileDownload {
 public:
  explicit FileDownload(ComfyDownloadArgs& args)
      : a_(args),
        target_(args.install_dir / stdfs::path(args.row.relative_path)),
        part_(partial_file_path(target_)),
        label_(core::comfy::pinned_file_label(args.row.relative_path)) {}

  // An existing target skips the hub, since route(false) verifies it without any request. After a
  // hub failure other than a cancel, storage goes on from the bytes the hub left in the partial
  // file, unless a wrong digest caused that file to be removed.
  boost::asio::awaitable<Result<void>> run() {
    std::error_code ec;
    if (a_.hub_url && !stdfs::is_regular_file(target_, ec)) {
      auto by_hub = co_await route(true);
      if (by_hub) co_return by_hub;
      if (cancelled()) co_return fail(other(kSetupCancelledText));
      log::logger("comfy::download")
          ->info("hub route of {} failed ({}), trying object storage", a_.row.relative_path,
                 format_app_error(by_hub.error()));
      report("正在切换备用下载源：" + label_ + "…", a_.completed_base);
    }
    co_return co_await route(false);
  }

 private:
  bool cancelled() const { return a_.cancel->load(); }

  void report(std::string message, std::uint64_t bytes) {
    core::comfy::report_setup_progress(*a_.job, std::move(message), bytes);
  }

  // Runs the attempts of one source. Success means that the target is in place with the pinned
  // digest; errors from a grant or from fetch end the route at once, while interrupted transfers
  // only use up an attempt.
  boost::asio::awaitable<Result<void>> route(bool hub) {
    if (cancelled()) co_return fail(other(kSetupCancelledText));
    // Gives no value when the target already exists and passed its check, otherwise the number of
    // bytes to resume from.
    auto prepared = co_await run_blocking([this]() -> Result<std::optional<std::uint64_t>> {
      std::error_code ec;
      stdfs::create_directories(target_.parent_path(), ec);
      if (ec) return fail(AppError::io(ec));
      if (stdfs::is_regular_file(target_, ec)) {
        QV_TRY(verify_existing());
        return std::nullopt;
      }
      auto n = stdfs::file_size(part_, ec);
      // A size that cannot be read, as when there is no partial file yet, counts as 0 bytes.
      return ec ? 0 : n;
    });
    if (!prepared) co_return fail(prepared.error());
    if (!*prepared) co_return Result<void>{};  // the target is already there and sound
    std::uint64_t have = **prepared;
    // From here on the held size never exceeds the pinned size, which the unsigned subtraction in
    // on_chunk relies on.
    if (have > a_.row.size) co_return fail(other(kPartialTooLargeText));

    for (int attempt = 0;;) {
      // Tested before the attempt limit, so that a file completed by the fourth request is still
      // verified instead of being reported as interrupted. It also lets a partial file that was
      // already complete skip the network.
      if (have == a_.row.size) co_return co_await verify_partial();
      if (cancelled()) co_return fail(other(kSetupCancelledText));
      if (attempt >= kMaxAttempts) co_return fail(other(kAttemptsUsedText));
      if (attempt > 0) {
        report("正在恢复" + label_ + "下载…", a_.completed_base + have);
        // The factor is the number of attempts made so far, so the first request goes out
        // immediately and four requests have three waits between them, 1 + 2 + 3 = 6 units in all.
        auto waited = co_await wait_unless_cancelled(a_.retry_unit * attempt, *a_.cancel);
        if (!waited) co_return waited;
      }
      ++attempt;
      std::string url;
      if (hub) {
        url = *a_.hub_url;
      } else {
        // Each storage attempt obtains its own grant, so a retry never reuses the address of the
        // attempt before.
        auto granted = co_await request_grant();
        if (!granted) co_return fail(granted.error());
        url = std::move(*granted);
      }
      auto fetched = co_await fetch(hub ? a_.download : a_.storage, std::move(url), have);
      if (!fetched) co_return fail(fetched.error());
      // This can be lower than before: a server that answers 200 to a range request sends the file
      // from the start, and the count restarts at 0.
      have = *fetched;
    }
  }

  Result<void> verify_existing() {
    report("正在校验" + label_ + "…", a_.completed_base);
    auto size = QV_TRY(size_of(target_));
    // The size is compared first, so a file that cannot match is not hashed.
    bool sound = size == a_.row.size;
    if (sound) {
      auto digest = QV_TRY(sha256_file_hex(target_, *a_.cancel));
      sound = digest == a_.row.sha256;
    }
    if (!sound) {
      return fail(other(std::string(kVerifyExistingFailedText) + target_.string() +
                        std::string(kVerifyExistingHintText)));
    }
    return {};
  }

  // Called only when the partial file has exactly the pinned size. A wrong digest removes it,
  // because a full-sized bad file would otherwise go straight back to this check on every retry. A
  // cancel or read error during hashing leaves it in place.
  boost::asio::awaitable<Result<void>> verify_partial() {
    report("正在校验" + label_ + "…", a_.completed_base + a_.row.size);
    co_return co_await run_blocking([this]() -> Result<void> {
      auto digest = QV_TRY(sha256_file_hex(part_, *a_.cancel));
      if (digest == a_.row.sha256) return move_into_place(part_, target_);
      std::error_code ec;
      stdfs::remove(part_, ec);
      if (ec) return fail(AppError::io(ec));
      log::logger("comfy::download")
          ->warn("digest of {} did not match; partial file removed", a_.row.relative_path);
      return fail(other(kDigestMismatchText));
    });
  }

  // Decides from the reply head; runs on the transfer thread.
  bool on_head(Exchange& x, const net::HttpHead& head) {
    const long status = head.status;
    // These statuses stop the transfer without storing an error, so fetch returns the old size and
    // the loop tries again. For storage, that next attempt also brings a new address in place of
    // one refused with 401 or 403.
    if (status == 401 || status == 403 || status == 408 || status == 429 ||
        (status >= 500 && status <= 599)) {
      x.head = Exchange::Head::kRetry;
      return false;
    }
    x.head = Exchange::Head::kFinal;
    // A 200 carries the whole file even if a range was asked for, so the held bytes are dropped
    // and the file is truncated below. Appending would put the start of the file after them.
    if (status == 200) {
      x.have = 0;
    } else if (status == 206) {
      // The range must begin at the first missing byte and run to the end: with 100 of 1000 bytes
      // held, the only accepted value is "bytes 100-999/1000". Any other range would put bytes at
      // the wrong offset.
      const std::string expected = "bytes " + std::to_string(x.have) + "-" +
                                   std::to_string(a_.row.size - 1) + "/" +
                                   std::to_string(a_.row.size);
      auto range = head.header("Content-Range");
      if (!range || *range != expected) {
        x.error = other(kBadRangeText);
        return false;
      }
    } else {
      x.error = other("下载服务返回 " + net::status_with_reason(status) + "，可稍后重试");
      return false;
    }
    // The file is opened only after the head was accepted, so a refused reply never truncates or
    // creates it.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (x.have == 0 ? O_TRUNC : O_APPEND);
    x.part = UniqueFd(::open(part_.c_str(), flags, 0644));
    if (!x.part.valid()) {
      x.error = AppError::io_errno(errno);
      return false;
    }
    x.head = Exchange::Head::kBody;
    return true;
  }

  bool on_chunk(Exchange& x, std::string_view chunk) {
    // Compares with the room left instead of adding, which cannot overflow. With 990 of 1000 bytes
    // held, a chunk of 10 is written, while one of 11 is refused whole and ends the download.
    if (chunk.size() > a_.row.size - x.have) {
      x.error = other(kTooManyBytesText);
      return false;
    }
    while (!chunk.empty()) {
      // A write may take only part of the chunk, so the loop continues with the rest and counts
      // just the bytes that were written. After a failure, `have` still matches what was appended.
      const ssize_t n = ::write(x.part.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        x.error = AppError::io_errno(errno);
        return false;
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
      x.have += static_cast<std::uint64_t>(n);
    }
    report("正在下载" + label_ + "…", a_.completed_base + x.have);
    return true;
  }

  // The request of one attempt, its callbacks writing into `x`. Not a coroutine: GCC 12 may
  // destroy a lambda temporary of a coroutine twice, which would release `x` or the flag early.
  net::HttpRequest attempt_request(const DownloadClient& client, std::string url,
                                   const std::shared_ptr<Exchange>& x) {
    net::HttpRequest request = client.get(std::move(url));
    // An open-ended range: with 100 bytes held it reads "100-". With nothing held no range is
    // sent, and a plain 200 is the expected reply.
    if (x->have > 0) request.range = std::to_string(x->have) + "-";
    // The flag and `x` are captured as shared pointers and so live as long as the callbacks;
    // `this` is captured raw and does not.
    request.stop_when = [cancel = a_.cancel] { return cancel->load(); };
    request.on_head = [this, x](const net::HttpHead& head) { return on_head(*x, head); };
    request.on_chunk = [this, x](std::string_view chunk) { return on_chunk(*x, chunk); };
    return request;
  }

  // One GET from byte `have`. Gives the partial file's new size for the next turn of the loop
  // (after a transport failure, a retried status, a broken or a complete body), or the error
  // that ends the download.
  boost::asio::awaitable<Result<std::uint64_t>> fetch(const DownloadClient& client, std::string url,
                                                      std::uint64_t have) {
    auto x = std::make_shared<Exchange>();
    x->have = have;
    net::HttpRequest request = attempt_request(client, std::move(url), x);
    auto reply = co_await net::send_http_request(std::move(request));
    // The file is open only if on_head accepted the reply. It is synced and closed here even after
    // a cancel or a broken transfer, before any result is returned, so the next attempt can reopen
    // it.
    if (x->part.valid()) {
      // Whatever arrived stays: flush it before deciding what comes next.
      Exchange* exchange = x.get();
      auto synced = co_await run_blocking([&exchange] {
        Result<void> r;
        if (::fsync(exchange->part.get()) != 0) r = fail(AppError::io_errno(errno));
        // Closes the file whether or not the sync succeeded.
        exchange->part.reset();
        return r;
      });
      if (!synced) co_return fail(synced.error());
    }
    // An error stored by a callback comes before the transport result, since a callback that stops
    // the transfer knows the actual reason.
    if (x->error) co_return fail(std::move(*x->error));
    if (cancelled()) co_return fail(other(kSetupCancelledText));
    if (!reply && x->head == Exchange::Head::kNone) {
      log::logger("comfy::download")
          ->info("{} attempt failed before a reply: {}", a_.row.relative_path,
                 reply.error().detail);
    }
    // A failed transfer is not an error here: with 100 bytes held and 50 more written before the
    // connection broke, the result is 150 and the next range starts there.
    co_return x->head == Exchange::Head::kBody ? x->have : have;
  }

  // The address of a fresh, checked grant for this row.
  boost::asio::awaitable<Result<std::string>> request_grant() {
    // Run before the request and again after the reply, because the user may log out or switch
    // accounts while the coroutine is suspended.
    auto same_account = [this]() -> Result<void> {
      auto s = a_.account->current_session();
      if (!s.logged_in || s.user_id != a_.account_id) return fail(other(kAccountChangedText));
      return {};
    };
    QV_CO_TRY(same_account());
    auto function = net::CloudFunctions(*a_.account).comfy_download();
    if (!function) co_return fail(other(kGrantUnconfiguredText));
    net::CloudRequest request;
    request.url = *function;
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write_json_text(GrantRequest{a_.package_id, a_.row.relative_path}).value();
    // Stays empty if the cancel watcher finishes first, which is how a cancel is told apart from a
    // failed request.
    std::optional<Result<net::CloudResponse>> sent;
    auto send = [&]() -> boost::asio::awaitable<void> {
      sent = co_await a_.account->send_authorized_request(std::move(request),
                                                          std::string(kGrantLabel));
    };
    // Named, not temporaries of the co_await expression: GCC 12 may destroy those twice.
    auto sending = send();
    auto watching = until_cancelled(*a_.cancel);
    // The first of the two to finish cancels the other, so a set flag ends a pending request and a
    // reply ends the polling.
    co_await (std::move(sending) || std::move(watching));
    if (!sent) co_return fail(other(kSetupCancelledText));
    if (!*sent) co_return fail(sent->error());
    const auto& reply = **sent;
    if (reply.status < 200 || reply.status > 299) co_return fail(other(kGrantRefusedText));
    auto grant = json::read_json_text<DownloadGrant>(reply.body);
    if (!grant) co_return fail(other(kGrantUnreadableText));
    QV_CO_TRY(same_account());
    auto url = net::parse_whatwg_url(grant->url);
    if (!url) co_return fail(other(kGrantBadUrlText));
    const std::string path = "/comfyui/" + a_.package_id + "/" + a_.row.relative_path;
    // The grant has to name exactly the pinned file: host, path, file name, size and digest must
    // all agree with the row. A query string is not compared, so the address may carry parameters.
    if (url->scheme != "https" || url->host != a_.storage_host || url->port ||
        !url->username.empty() || !url->password.empty() || url->fragment ||
        url->pathname() != path || grant->file != a_.row.relative_path ||
        grant->size != a_.row.size || grant->sha256 != a_.row.sha256) {
      co_return fail(other(kGrantMismatchText));
    }
    co_return std::move(grant->url);
  }

  ComfyDownloadArgs& a_;
  stdfs::path target_;
  stdfs::path part_;
  std::string label_;
};

}  // namespace

net::HttpRequest DownloadClient::get(std::string url) const {
  net::HttpRequest r;
  r.url = std::move(url);
  r.https_only = true;
  r.no_proxy = true;
  r.connect_timeout = connect_timeout;
  r.timeout = std::chrono::milliseconds(0);
  r.stall_timeout = read_timeout;
  r.user_agent = user_agent;
  r.extra_ca_file = net.extra_ca_file;
  r.connect_to = net.connect_to;
  // With an empty domain the redirect settings of the request keep their defaults.
  if (!redirect_domain.empty()) {
    r.redirects = net::Redirects::kByRule;
    r.max_redirects = kMaxHubRedirects;
    // The rule holds its own copy of the domain, so the request does not depend on the lifetime of
    // this client.
    r.redirect_rule = [domain = redirect_domain](std::string_view next) {
      return hub_redirect_allowed(next, domain);
    };
  }
  return r;
}

DownloadClient build_download_client(std::string hub_domain, DownloadNetOptions net) {
  return {.connect_timeout = std::chrono::seconds(15),
          .read_timeout = std::chrono::seconds(30),
          .redirect_domain = std::move(hub_domain),
          .user_agent = true,
          .net = std::move(net)};
}

DownloadClient build_storage_client(DownloadNetOptions net) {
  return {.connect_timeout = std::chrono::seconds(30),
          .read_timeout = std::chrono::seconds(60),
          .redirect_domain = {},
          .user_agent = false,
          .net = std::move(net)};
}

// For example, "models/a.bin" becomes "models/a.part". Targets in one folder that differ only in
// their extension map to the same partial file.
std::filesystem::path partial_file_path(const std::filesystem::path& target) {
  auto part = target;
  part.replace_extension("part");
  return part;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path,
                                    const std::atomic<bool>& cancel) {
  auto digest = QV_TRY(digest::sha256_file_hex(path, kDigestPiece, [&] { return cancel.load(); }));
  // An empty digest means that the callback asked to stop; read failures have already been
  // returned by the line above.
  if (!digest) return fail(other(kSetupCancelledText));
  return std::move(*digest);
}

// The arguments are taken by value, so they live in this coroutine's frame for as long as the
// download refers to them.
boost::asio::awaitable<Result<void>> download_comfy_file(ComfyDownloadArgs args) {
  FileDownload download(args);
  co_return co_await download.run();
}

}  // namespace qv::comfy
