#include "codex/quorvelle_cloud/job_poll.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <memory>
#include <system_error>

#include "net/http_client.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::codex::quorvelle_cloud {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kTempPrefix = "quorvelle-cloud-";

// Starts `f(stop)` on the blocking pool and completes with its result on the caller's
// executor. Cancelling the awaiting task sets `stop`, which `f` watches, so that a dropped
// download ends instead of holding its thread.
template <class R, class F>
struct StoppableInitiation {
  asio::any_io_executor blocking;
  std::shared_ptr<std::atomic<bool>> stop;
  F f;

  template <class Handler>
  void operator()(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([s = stop](asio::cancellation_type) { *s = true; });
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(blocking, [f = std::move(f), stop = stop, handler = std::move(handler),
                          work = std::move(work)]() mutable {
      R result = f(*stop);
      post_with_work(std::move(work),
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       auto slot = asio::get_associated_cancellation_slot(handler);
                       if (slot.is_connected()) slot.clear();
                       std::move(handler)(std::move(result));
                     });
    });
  }
};

template <class R, class F>
asio::awaitable<R> run_blocking_stoppable(F f) {
  // Named before the co_await: GCC 12 destroys an owning temporary made inside one twice.
  StoppableInitiation<R, F> init{global_runtime().blocking_executor(),
                                 std::make_shared<std::atomic<bool>>(false), std::move(f)};
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(init), asio::use_awaitable);
  co_return result;
}

std::string lower_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

bool same_hex(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The blocking part of a download: the body streams into a hidden file of a new folder while
// its size and digest are checked; only a verified body is renamed to its visible name.
Result<CloudDownload> fetch_artifact(const GenerateProxyClient& client,
                                     const CloudArtifact& artifact, std::string_view extension,
                                     const std::string& name, const std::atomic<bool>& stop) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root = client.temp_root.empty() ? fs::temp_directory_path(ec) : client.temp_root;
  if (ec) return fail(AppError::io(ec));
  fs::path folder = root / (std::string(kTempPrefix) + ids::new_ulid());
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec));
  // Whatever fails below leaves no folder behind.
  auto cleanup = std::unique_ptr<fs::path, void (*)(fs::path*)>(&folder, [](fs::path* p) {
    std::error_code ignored;
    fs::remove_all(*p, ignored);
  });
  fs::path part = folder / (".result-" + name + ".part");
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(part.c_str(), "wb"));
  if (!out) return fail(AppError::io_errno(errno));

  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::uint64_t total = 0;
  long status = 0;
  bool oversize = false;
  int write_errno = 0;

  net::HttpGetOptions options;
  options.url = artifact.url;
  options.timeout = client.request_timeout;
  options.https_only = true;
  options.extra_ca_file = client.extra_ca_file;
  net::HttpSink sink;
  sink.on_head = [&](const net::HttpHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (total + chunk.size() > artifact.bytes) {
      oversize = true;
      return false;
    }
    total += chunk.size();
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(chunk.data()),
                              chunk.size());
    if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
      write_errno = errno;
      return false;
    }
    return true;
  };
  sink.keep_going = [&] { return !stop.load(); };
  auto head = net::http_get(options, sink);
  if (write_errno != 0) return fail(AppError::io_errno(write_errno));
  if (oversize) return fail(AppError::cloud("云产物超出声明大小"));
  if (status != 0 && (status < 200 || status > 299)) {
    return fail(AppError::cloud(fmt::format("下载云图片失败（HTTP {}）", status)));
  }
  if (!head) {
    if (status == 0)
      return fail(AppError::cloud("下载云图片失败: " + format_app_error(head.error())));
    return fail(AppError::cloud("读取云产物失败"));
  }
  if (total != artifact.bytes) return fail(AppError::cloud("云图片大小校验失败"));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  if (!same_hex(lower_hex(digest, sizeof digest), artifact.sha256)) {
    return fail(AppError::cloud("云图片完整性校验失败"));
  }
  if (std::fflush(out.get()) != 0) return fail(AppError::io_errno(errno));
  out.reset();
  fs::path file = folder / fmt::format("result-{}.{}", name, extension);
  if (auto moved = files::rename_no_replace(part, file); !moved)
    return fail(std::move(moved).error());
  cleanup.release();
  return CloudDownload{{file}, folder};
}

// The blocking download, with what it owns.
struct Fetch {
  const GenerateProxyClient* client;
  CloudArtifact artifact;
  std::string extension;
  std::string name;
  Result<CloudDownload> operator()(const std::atomic<bool>& stop) const {
    return fetch_artifact(*client, artifact, extension, name, stop);
  }
};

bool is_waiting_status(std::string_view s) {
  return s == "queued" || s == "leased" || s == "running" || s == "cancel_requested";
}

milliseconds backoff(std::uint32_t failures) {
  std::uint32_t n = std::min<std::uint32_t>(failures, 3);
  return std::min(seconds(5 * (1u << n)), seconds(40));
}

// One "get" exchange: the read answer, or the failure with whether it ends the polling.
struct PollFailure {
  AppError error;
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
    bool final = net::is_sign_in_required(answer.error());
    co_return std::unexpected(PollFailure{std::move(answer).error(), final});
  }
  if (answer->status < 200 || answer->status > 299) {
    if (auto message = error_body_message(answer->body)) {
      bool final = message->find("登录") != std::string::npos;
      co_return std::unexpected(PollFailure{AppError::cloud(*message), final});
    }
    co_return std::unexpected(
        PollFailure{AppError::cloud(fmt::format("云任务轮询失败（HTTP {}）", answer->status))});
  }
  auto read = read_generate_response(answer->body);
  if (!read)
    co_return std::unexpected(PollFailure{AppError::cloud("解析云任务响应失败: " + read.error())});
  co_return std::move(*read);
}

AppError settled_failure(const GenerateResponse& r) {
  if (r.error) return AppError::cloud(r.error->message);
  if (r.status == "cancelled") return AppError::cloud("云任务已取消");
  if (r.status == "outcome_unknown")
    return AppError::cloud("请求已提交方舟，但结果状态暂时无法确认");
  return AppError::cloud("云生成失败");
}

}  // namespace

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
  Fetch fetch{&client, std::move(artifact), std::string(*extension), file_name_part(name)};
  co_return co_await run_blocking_stoppable<Result<CloudDownload>>(std::move(fetch));
}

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
  std::uint32_t failures = 0;
  for (;;) {
    auto answer = co_await poll_once(client, url, job_id);
    if (!answer) {
      if (answer.error().final) co_return fail(std::move(answer.error().error));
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
      if (!download) co_return download;
      // Video results are acknowledged once they are in the library.
      if (!video) co_await acknowledge_cloud_artifact(client, url, job_id);
      co_return download;
    } else if (status == "failed" || status == "cancelled" || status == "outcome_unknown" ||
               status == "artifact_expired") {
      co_return fail(settled_failure(*answer));
    } else {
      co_return fail(AppError::cloud("云任务异常状态: " + status));
    }
  }
}

}  // namespace qv::codex::quorvelle_cloud
