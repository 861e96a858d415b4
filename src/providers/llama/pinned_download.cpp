/*
 * Downloads files whose size and SHA-256 are known beforehand, from one address or from a list
 * tried in turn, and unpacks archives. A file already on disk is checked first and either kept or
 * deleted. Otherwise the HTTP callbacks write, count and digest the body into a ".part" file
 * through a shared transfer record. Once the exchange is over, the coroutine reads that record to
 * choose between an error text and the final check and rename.
 */
#include "providers/llama/pinned_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "net/http_request.h"
#include "platform/archive_unpack.h"
#include "support/app_error.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/runtime.h"
#include "support/unique_fd.h"

namespace qv::providers::llama {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kNetworkHint = "。请检查网络及系统代理设置后重试";
constexpr std::string_view kReachHint =
    "。请检查系统代理是否可用，以及当前网络能否访问 Hugging Face / GitHub。";
constexpr std::string_view kMirrorHint =
    "。请检查系统代理是否可用，以及当前网络能否访问 Hugging Face 镜像 / GitHub。";
constexpr std::string_view kStoppedTask = "已停止本地分类任务";
constexpr std::string_view kStoppedDownload = "已停止下载";
constexpr std::string_view kTooLarge = "下载文件大小与固定版本不符";
// Two texts for a digest that does not match: this one follows a transfer, the next one a check of
// a file already on disk.
constexpr std::string_view kTransferMismatch = "下载文件校验失败，请重试安装";
constexpr std::string_view kInstalledMismatch = "下载文件校验失败，请重新安装本地模型";
constexpr auto kReportInterval = std::chrono::milliseconds(250);

std::string errno_text(int err) { return IoError::from_errno(err).display(); }

std::string error_text(const AppError& e) {
  if (const auto* io = e.io_error()) return io->display();
  return e.text();
}

std::string fs_text(const std::error_code& ec) { return IoError::from_error_code(ec).display(); }

// Loops because write may take fewer bytes than asked: if 6 of 10 are taken, the next call gets
// the remaining 4. After false, errno still holds the cause for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the transfer thread leaves for the coroutine once the exchange has ended.
struct Transfer {
  // The references point at the downloading coroutine's own objects and the HTTP callbacks hold a
  // pointer to this record, so all of them must stay alive until the request has been awaited.
  const PinnedFile& file;
  const std::atomic<bool>& stop;
  const DownloadProgress& report;
  fs::path part;
  bool head_seen = false;
  long status = 0;
  std::optional<std::string> failure;  // the text that ended it from inside a callback
  UniqueFd out;
  digest::Sha256 sha;
  std::uint64_t count = 0;
  std::chrono::steady_clock::time_point last_report;

  bool on_head(const net::HttpHead& head) {
    head_seen = true;
    status = head.status;
    // Refused before the file is opened, so an error page never reaches the ".part" file. No
    // failure text is set, since the coroutine builds one from `status`.
    if (status < 200 || status > 299) return false;
    // Truncating matches the digest and count, which start empty in a new Transfer; a partial file
    // is not resumed.
    out = UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid()) {
      failure = errno_text(errno);
      return false;
    }
    last_report = std::chrono::steady_clock::now();
    return true;
  }

  bool on_chunk(std::string_view piece) {
    // Leaves `failure` unset; the coroutine reads the flag itself and reports the stop.
    if (stop.load(std::memory_order_relaxed)) return false;
    // Counted before writing, so a piece that crosses the pinned size is dropped whole: with a
    // size of 100 and 90 bytes received, a piece of 20 makes 110 and none of it is written.
    count += piece.size();
    if (count > file.size) {
      failure = std::string(kTooLarge);
      return false;
    }
    if (!write_all(out.get(), piece)) {
      failure = errno_text(errno);
      return false;
    }
    sha.update(piece);
    const auto now = std::chrono::steady_clock::now();
    // The whole size is reported once, at the end, after the check.
    if (count < file.size && now - last_report > kReportInterval) {
      if (report) report(file.name, count, file.size);
      last_report = now;
    }
    return true;
  }
};

// Flushes, checks the size and digest, and renames the ".part" file into place.
Outcome finish(Transfer& t, const fs::path& final_path) {
  // The order matters: data is flushed, the file closed and both checks passed before the final
  // name appears, so that name is not given to a partial file. A connection that ended early shows
  // up as a count below the pinned size.
  if (::fdatasync(t.out.get()) != 0) return std::unexpected(errno_text(errno));
  t.out = UniqueFd();
  if (t.count != t.file.size || t.sha.finish_hex() != t.file.sha256) {
    return std::unexpected(std::string(kTransferMismatch));
  }
  if (auto moved = files::rename_no_replace(files::real_file_env(), t.part, final_path); !moved) {
    return std::unexpected(error_text(moved.error()));
  }
  if (t.report) t.report(t.file.name, t.count, t.file.size);
  return {};
}

// True when a complete file matching its pin is already there (reported whole); a file that
// does not match is deleted.
asio::awaitable<std::expected<bool, std::string>> keep_existing(const fs::path& final_path,
                                                                const PinnedFile& file,
                                                                const DownloadProgress& report) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present, fails the check
  // and is itself removed. If the status cannot be read, the file is treated as absent.
  if (!fs::exists(fs::symlink_status(final_path, ec))) co_return false;
  // A complete file is never trusted without its digest.
  // Named: GCC 12 may destroy a callable made inside the co_await expression twice.
  auto check = [final_path, sha = file.sha256] { return verify_file_sha256(final_path, sha); };
  auto kept = co_await run_blocking(std::move(check));
  if (kept) {
    if (report) report(file.name, file.size, file.size);
    co_return true;
  }
  // Reached for an unreadable file as well as a wrong digest; the check's text is discarded
  // because a fresh download follows. A false result without an error means the file was already
  // gone.
  if (!fs::remove(final_path, ec) && ec) co_return std::unexpected(fs_text(ec));
  co_return false;
}

}  // namespace

net::HttpRequest ModelDownloadClient::get(std::string url) const {
  net::HttpRequest r;
  r.url = std::move(url);
  r.redirects = net::Redirects::kFollow;
  r.connect_timeout = connect_timeout;
  // The limit belongs to one request, so with several addresses each attempt gets the full time.
  r.timeout = timeout;
  r.extra_ca_file = extra_ca_file;
  r.connect_to = connect_to;
  r.own_connection = true;
  return r;
}

std::expected<ModelDownloadClient, std::string> build_model_download_client(
    fs::path extra_ca_file) {
  ModelDownloadClient client;
  client.extra_ca_file = std::move(extra_ca_file);
  return client;
}

std::string describe_download_error(std::string_view description) {
  return std::string(description) + std::string(kNetworkHint);
}

Outcome verify_file_sha256(const fs::path& path, std::string_view expected) {
  auto digest = digest::sha256_file_hex(path, kVerifyPieceBytes);
  if (!digest) return std::unexpected(error_text(digest.error()));
  if (**digest != expected) return std::unexpected(std::string(kInstalledMismatch));
  return {};
}

asio::awaitable<Outcome> download_pinned_file(fs::path dir, PinnedFile file,
                                              const std::atomic<bool>& stop,
                                              DownloadProgress report, ModelDownloadClient client) {
  const fs::path final_path = dir / file.name;
  auto kept = co_await keep_existing(final_path, file, report);
  // `kept` has three outcomes: an error, true when the file is already complete, and false when it
  // has to be fetched.
  if (!kept) co_return std::unexpected(kept.error());
  if (*kept) co_return Outcome{};

  Transfer t{.file = file, .stop = stop, .report = report, .part = dir / (file.name + ".part")};
  net::HttpRequest request = client.get(file.url);
  request.on_head = [&t](const net::HttpHead& head) { return t.on_head(head); };
  request.on_chunk = [&t](std::string_view piece) { return t.on_chunk(piece); };
  // Covers the times when no bytes arrive and on_chunk is therefore not called.
  request.stop_when = [&stop] { return stop.load(std::memory_order_relaxed); };
  auto sent = co_await net::send_http_request(std::move(request));

  if (!t.head_seen) {
    std::string reason = stop.load() ? std::string(kStoppedTask)
                                     : describe_download_error(sent ? "" : sent.error().detail);
    // A network failure carries both hints, the general one from describe_download_error and then
    // this one; a stop carries just the second.
    co_return std::unexpected("下载 " + file.name + " 失败：" + reason + std::string(kReachHint));
  }
  // Tested before `sent`, because on_head ends the exchange on such a status and the server's
  // answer explains more than the broken-off request.
  if (t.status < 200 || t.status > 299) {
    co_return std::unexpected(
        "下载失败：" + describe_download_error("服务器返回 " + net::status_with_reason(t.status)));
  }
  // A refusal inside a callback has the more exact text, so it goes before the transport error.
  if (t.failure) co_return std::unexpected(*t.failure);
  if (!sent) {
    if (stop.load()) co_return std::unexpected(std::string(kStoppedDownload));
    co_return std::unexpected(describe_download_error(sent.error().detail));
  }
  co_return finish(t, final_path);
}

asio::awaitable<Outcome> download_with_mirror(fs::path dir, VectorFile vfile,
                                              const std::atomic<bool>& stop,
                                              DownloadProgress report, ModelDownloadClient client) {
  // Without both a size and a digest the result could not be checked, so no request is made.
  if (!vfile.size || !vfile.sha256) co_return std::unexpected(std::string(kTransferMismatch));
  const PinnedFile file{
      .url = {}, .name = vfile.name, .sha256 = *vfile.sha256, .size = *vfile.size};
  const fs::path final_path = dir / file.name;
  auto kept = co_await keep_existing(final_path, file, report);
  if (!kept) co_return std::unexpected(kept.error());
  if (*kept) co_return Outcome{};

  std::string last_failure;
  for (const std::string& url : vfile.urls) {
    // A new record per address resets the count, digest and status, so nothing from a failed
    // attempt mixes into the next.
    Transfer t{.file = file, .stop = stop, .report = report, .part = dir / (file.name + ".part")};
    net::HttpRequest request = client.get(url);
    request.on_head = [&t](const net::HttpHead& head) { return t.on_head(head); };
    request.on_chunk = [&t](std::string_view piece) { return t.on_chunk(piece); };
    request.stop_when = [&stop] { return stop.load(std::memory_order_relaxed); };
    auto sent = co_await net::send_http_request(std::move(request));
    // Judged by the status alone: if the server answers 2xx but the ".part" file cannot be opened,
    // the download ends below instead of moving to another address.
    const bool answered = t.head_seen && t.status >= 200 && t.status <= 299;
    if (!answered) {
      if (!t.head_seen) {
        last_failure = stop.load() ? std::string(kStoppedTask)
                       : t.failure ? *t.failure
                                   : (sent ? std::string() : sent.error().detail);
      } else {
        last_failure = "服务器返回 " + net::status_with_reason(t.status);
      }
      // Without this return a stop would go on to the next address.
      if (stop.load()) co_return std::unexpected(std::string(kStoppedDownload));
      continue;
    }
    // The first address that answered carries the transfer to its end.
    if (t.failure) co_return std::unexpected(*t.failure);
    if (!sent) {
      if (stop.load()) co_return std::unexpected(std::string(kStoppedDownload));
      co_return std::unexpected("下载 " + file.name + " 中断：" + sent.error().detail);
    }
    // A wrong size or digest is final too; the remaining addresses are not tried.
    co_return finish(t, final_path);
  }
  co_return std::unexpected("下载 " + file.name + " 失败：" + last_failure +
                            std::string(kMirrorHint));
}

Outcome extract_runtime_zip(const fs::path& model_dir, std::string_view archive_name,
                            std::string_view folder, std::string_view executable,
                            const std::atomic<bool>& stop) {
  const fs::path target = model_dir / folder;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(fs_text(ec));
  auto unpacked =
      platform::unpack_archive(model_dir / archive_name, target, [&stop] { return stop.load(); });
  if (!unpacked) {
    const auto& e = unpacked.error();
    if (e.kind == platform::UnpackFailure::kStopped) {
      return std::unexpected(std::string(kStoppedDownload));
    }
    if (e.kind == platform::UnpackFailure::kOutward) {
      return std::unexpected("运行时解压失败：压缩包含有越出解压目录的条目：" + e.text);
    }
    return std::unexpected("运行时解压失败：" + e.text);
  }
  // Unpacking can succeed with an archive laid out differently, so the program's presence is
  // checked separately. A link to a regular file passes, as the test follows links.
  if (!fs::is_regular_file(target / executable, ec)) {
    return std::unexpected(std::string("运行时解压失败，请检查磁盘空间后重试"));
  }
  return {};
}

}  // namespace qv::providers::llama
