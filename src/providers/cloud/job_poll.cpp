/*
 * Polls a remote job in a loop and, on success, streams its result to disk, verifies it and gives
 * it its final name. Each exchange yields either a parsed answer, whose status string picks the
 * next step, or a failure marked as retryable or final. A download runs through one shared
 * Landing: opened on the blocking pool, filled by the transfer callbacks, judged once the transfer
 * has ended, then settled on the blocking pool. The Landing owns the folder until settling
 * succeeds, so an earlier exit removes it.
 */
#include "providers/cloud/job_poll.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "net/http_request.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::providers::cloud {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kTempPrefix = "quorvelle-cloud-";

// Folds only A to Z, so a declared digest in capitals matches the lower-case one computed here.
// Strings of different length never match.
bool same_hex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Where a result lands while it arrives: a hidden file in a new folder, fed piece by piece on
// the transfer thread with the running size and digest. The folder goes with it unless kept.
struct Landing {
  fs::path folder;
  fs::path part;
  // -1 means no open descriptor, which tells the destructor that there is nothing to close.
  int fd = -1;
  // An upper bound while the body streams, and the exact size demanded at the end.
  std::uint64_t declared = 0;
  std::uint64_t total = 0;
  // Stays 0 until a response head arrives, which lets transfer_failure tell a request that got no
  // answer from a body that broke off.
  long status = 0;
  bool oversize = false;
  int write_errno = 0;
  bool keep = false;
  crypto_hash_sha256_state sha{};

  Landing() = default;
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  // The error_code overload reports a failed removal instead of throwing, since an exception
  // leaving a destructor would end the program.
  ~Landing() {
    if (fd >= 0) ::close(fd);
    std::error_code ignored;
    if (!keep && !folder.empty()) fs::remove_all(folder, ignored);
  }

  bool take_head(const net::HttpHead& head) {
    // Stored before the verdict, so that transfer_failure can still name the HTTP status of a
    // refused answer.
    status = head.status;
    return status >= 200 && status <= 299;
  }

  bool take(std::string_view piece) {
    // The subtraction cannot wrap, because a piece that would push total past declared is refused
    // here. With declared 100 and total 90, a piece of 10 bytes passes and one of 11 sets
    // oversize.
    if (piece.size() > declared - total) {
      oversize = true;
      return false;
    }
    total += piece.size();
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
    // write may take only part of the piece, so the loop drops what was written and goes on, and
    // repeats an interrupted call. A return of 0 is recorded as EIO; retrying it could spin
    // forever.
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Makes the folder and its hidden file; blocking.
Result<std::shared_ptr<Landing>> open_landing(const fs::path& temp_root, const std::string& name,
                                              std::uint64_t declared) {
  std::error_code ec;
  fs::path root = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
  if (ec) return fail(AppError::io(ec));
  auto landing = std::make_shared<Landing>();
  fs::path folder = root / (std::string(kTempPrefix) + ids::new_ulid());
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec));
  // Handed to the Landing as soon as it exists, so that a failed open below already removes the
  // folder.
  landing->folder = std::move(folder);
  landing->part = landing->folder / (".result-" + name + ".part");
  // O_EXCL makes the open fail rather than write into an existing file, and O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile.
  landing->fd = ::open(landing->part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (landing->fd < 0) return fail(AppError::io_errno(errno));
  landing->declared = declared;
  crypto_hash_sha256_init(&landing->sha);
  return landing;
}

// Gives a verified body its visible name, never over an existing file; blocking.
Result<CloudDownload> settle_landing(Landing& landing, const std::string& file_name) {
  // Taken out of the Landing first, so the destructor cannot close the same number again when it
  // may already belong to another file. The result of close is checked because some file systems
  // report a failed write only there.
  const int fd = std::exchange(landing.fd, -1);
  if (::close(fd) != 0) return fail(AppError::io_errno(errno));
  fs::path file = landing.folder / file_name;
  if (auto moved = files::rename_no_replace(files::real_file_env(), landing.part, file); !moved)
    return fail(std::move(moved).error());
  // Set only after the rename. Until here a failure lets the destructor delete the folder; from
  // now on it belongs to the caller.
  landing.keep = true;
  return CloudDownload{{file}, landing.folder};
}

// The failure of a finished transfer, judged in the order a reader of the answer meets it.
std::optional<AppError> transfer_failure(const Landing& landing, const net::HttpResult& answer) {
  // Causes noted by the callbacks are judged before the transfer's own result, which may say only
  // that the transfer was stopped and so hide the reason.
  if (landing.write_errno != 0) return AppError::io_errno(landing.write_errno);
  if (landing.oversize) return AppError::cloud("云产物超出声明大小");
  if (landing.status != 0 && (landing.status < 200 || landing.status > 299)) {
    return AppError::cloud(fmt::format("下载云图片失败（HTTP {}）", landing.status));
  }
  if (!answer) {
    if (landing.status == 0) return AppError::cloud("下载云图片失败: " + answer.error().detail);
    return AppError::cloud("读取云产物失败");
  }
  // Surplus bytes were caught as oversize above, so this finds a body that ended short.
  if (landing.total != landing.declared) return AppError::cloud("云图片大小校验失败");
  return std::nullopt;
}

bool is_waiting_status(std::string_view s) {
  return s == "queued" || s == "leased" || s == "running" || s == "cancel_requested";
}

// The exponent is capped before the shift, so a large count cannot shift out of range. One failure
// gives 5 * 2 = 10 s, two give 20 s, three or more 40 s.
milliseconds backoff(std::uint32_t failures) {
  std::uint32_t n = std::min<std::uint32_t>(failures, 3);
  return std::min(seconds(5 * (1u << n)), seconds(40));
}

// One "get" exchange: the read answer, or the failure with whether it ends the polling.
struct PollFailure {
  AppError error;
  // False lets poll_cloud_job wait and try again; true makes it return the error.
  bool final = false;
};

asio::awaitable<std::expected<GenerateResponse, PollFailure>> poll_once(
    const GenerateProxyClient& client, const std::string& url, const std::string& job_id) {
  net::CloudRequest request;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = request_body({{"action", "get"}, {"job_id", job_id}});
  auto answer = co_await client.access->send_authorized_request(std::move(request), kPollLabel);
  if (!answer) {
    // Read before the next line moves the error away.
    bool final = net::is_sign_in_required(answer.error());
    co_return std::unexpected(PollFailure{std::move(answer).error(), final});
  }
  if (answer->status < 200 || answer->status > 299) {
    // A readable message decides alone and the HTTP status is dropped: a 500 whose message
    // contains "登录" is final, while a 403 with another message is retried.
    if (auto message = error_body_message(answer->body)) {
      bool final = message->find("登录") != std::string::npos;
      co_return std::unexpected(PollFailure{AppError::cloud(*message), final});
    }
    co_return std::unexpected(
        PollFailure{AppError::cloud(fmt::format("云任务轮询失败（HTTP {}）", answer->status))});
  }
  auto read = read_generate_response(answer->body);
  // An unreadable body leaves `final` false, so a garbled answer is retried like a network
  // failure.
  if (!read)
    co_return std::unexpected(PollFailure{AppError::cloud("解析云任务响应失败: " + read.error())});
  co_return std::move(*read);
}

// The function's own message wins over the texts chosen by status. "failed" and "artifact_expired"
// share the last text.
AppError settled_failure(const GenerateResponse& r) {
  if (r.error) return AppError::cloud(r.error->message);
  if (r.status == "cancelled") return AppError::cloud("云任务已取消");
  if (r.status == "outcome_unknown")
    return AppError::cloud("请求已提交方舟，但结果状态暂时无法确认");
  return AppError::cloud("云生成失败");
}

}  // namespace

// Address, size, digest form and type are checked before a folder or request is made. `client` is
// held by reference and must outlive the task, while the artifact and name live in the coroutine
// itself.
asio::awaitable<Result<CloudDownload>> download_cloud_result(const GenerateProxyClient& client,
                                                             CloudArtifact artifact,
                                                             std::string name) {
  if (!artifact.url.starts_with("https://"))
    co_return fail(AppError::cloud("云图片下载地址不安全"));
  if (artifact.bytes < 1 || artifact.bytes > artifact_size_limit(artifact.mime)) {
    co_return fail(AppError::cloud("云图片大小无效"));
  }
  if (!is_sha256_hex(artifact.sha256)) co_return fail(AppError::cloud("云图片校验信息无效"));
  // The type is known before anything is fetched; refusing it first wastes no transfer.
  auto extension = artifact_extension(artifact.mime);
  if (!extension) co_return fail(AppError::cloud("云图片格式无效"));
  const std::string name_part = file_name_part(name);
  const std::string file_name = fmt::format("result-{}.{}", name_part, *extension);
  const std::uint64_t declared = artifact.bytes;
  // Callables named before their co_await: GCC 12 may destroy an owning temporary twice.
  auto open = [root = client.temp_root, name_part, declared] {
    return open_landing(root, name_part, declared);
  };
  auto opened = co_await run_blocking(std::move(open));
  if (!opened) co_return fail(std::move(opened).error());
  std::shared_ptr<Landing> landing = std::move(*opened);

  // The body streams through the transfer thread into the file: no pool thread waits on it,
  // and dropping this task ends the transfer at once.
  net::HttpRequest get;
  get.url = std::move(artifact.url);
  get.redirects = net::Redirects::kHttpsOnly;
  get.https_only = true;
  get.timeout = client.request_timeout;
  get.extra_ca_file = client.extra_ca_file;
  // An artifact address is used once: its connection is not kept in the shared pool.
  get.header("Connection", "close");
  // Both callbacks share ownership of the Landing, so its descriptor and hash state stay valid for
  // as long as the request holds a callback.
  get.on_head = [landing](const net::HttpHead& head) { return landing->take_head(head); };
  get.on_chunk = [landing](std::string_view piece) { return landing->take(piece); };
  auto answer = co_await net::send_http_request(std::move(get));
  if (auto failure = transfer_failure(*landing, answer)) co_return fail(std::move(*failure));

  unsigned char digest[crypto_hash_sha256_BYTES];
  // transfer_failure has already ruled out a short or refused body, so the digest covers the whole
  // declared size. Finalizing uses up the hash state and can be done only once.
  crypto_hash_sha256_final(&landing->sha, digest);
  if (!same_hex(digest::hex_lower(digest), artifact.sha256)) {
    co_return fail(AppError::cloud("云图片完整性校验失败"));
  }
  // Reached only after the digest matched; the visible file name therefore never holds an
  // unverified body.
  auto settle = [landing, file_name] { return settle_landing(*landing, file_name); };
  co_return co_await run_blocking(std::move(settle));
}

// The answer is dropped, so a failed acknowledgement does not turn a finished download into an
// error.
asio::awaitable<void> acknowledge_cloud_artifact(const GenerateProxyClient& client, std::string url,
                                                 std::string remote_job_id) {
  net::CloudRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = request_body({{"action", "artifact_received"}, {"job_id", remote_job_id}});
  (void)co_await client.access->send_authorized_request(std::move(request), kAcknowledgeLabel);
}

asio::awaitable<Result<CloudDownload>> poll_cloud_job(const GenerateProxyClient& client,
                                                      std::string url, std::string job_id) {
  // Counts failures in a row. A readable answer resets it, so later trouble starts again at the 10
  // s wait.
  std::uint32_t failures = 0;
  for (;;) {
    auto answer = co_await poll_once(client, url, job_id);
    if (!answer) {
      if (answer.error().final) co_return fail(std::move(answer.error().error));
      // Stops at the maximum instead of wrapping to 0, which would shorten the wait to 5 s.
      if (failures < UINT32_MAX) ++failures;
      log::logger("cloud::poll")->warn("云任务轮询暂时失败：job={} retry={}", job_id, failures);
      co_await client.wait(backoff(failures));
      continue;
    }
    failures = 0;
    const auto& status = answer->status;
    if (is_waiting_status(status)) {
      co_await client.wait(seconds(5));
    } else if (status == "uploading") {
      // Built outside the co_await: GCC 12 mishandles literal temporaries inside it.
      std::string abandon = request_body({{"action", "abandon_video_upload"}, {"job_id", job_id}});
      // Unlike a failed poll, a failed request here ends the polling at once. An answer of
      // "failed" confirms that the job is over; after another status the loop waits 1 s and polls
      // again, as the job may have moved on.
      auto abandoned = co_await parse_cloud_video_response(client, url, std::move(abandon));
      if (!abandoned) co_return fail(std::move(abandoned).error());
      if (abandoned->status == "failed") {
        co_return fail(
            AppError::cloud("视频参考上传中断，原任务已结束并释放预留积分；请重新发起生成"));
      }
      co_await client.wait(seconds(1));
    } else if (status == "succeeded" || status == "settlement_pending") {
      if (!answer->artifact) co_return fail(AppError::cloud("云任务成功但缺少下载产物"));
      bool video = answer->artifact->mime == "video/mp4";
      auto download = co_await download_cloud_result(client, *answer->artifact, job_id);
      // A failed download is returned without another poll and without an acknowledgement, so the
      // function is not told that a result arrived when none did.
      if (!download) co_return download;
      // Video results are acknowledged once they are in the library.
      if (!video) co_await acknowledge_cloud_artifact(client, url, job_id);
      co_return download;
    } else if (status == "failed" || status == "cancelled" || status == "outcome_unknown" ||
               status == "artifact_expired") {
      co_return fail(settled_failure(*answer));
    } else {
      // An unknown status ends the polling, since waiting on a value this code cannot interpret
      // might never finish.
      co_return fail(AppError::cloud("云任务异常状态: " + status));
    }
  }
}

}  // namespace qv::providers::cloud
