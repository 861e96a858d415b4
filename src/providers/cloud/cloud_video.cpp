/*
 * Drives one video from its references to the downloaded files. Checking and gathering the
 * references comes first, so an unreadable file ends the run before anything is submitted. One
 * body text serves both sendings, and the remote id from the first answer is used for the event,
 * the polling and the output. Opening and measuring files happens on the blocking pool, while an
 * upload's bytes are read piece by piece as the transfer asks for them.
 */
#include "providers/cloud/cloud_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>

#include "media/probe.h"
#include "net/http_request.h"
#include "providers/cloud/job_poll.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::cloud {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kUploadFailed[] = "参考视频上传失败；原任务保留待恢复";
// Reported both when the size differs at opening and when the file ends during the transfer.
constexpr char kReferenceChanged[] = "参考视频在上传前已变化，请重新选择";

// The extension without its dot and with ASCII letters lowered: "/a/Clip.MOV" gives "mov". An
// extension that is not valid UTF-8 counts as none.
std::string lowered_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (!text::is_valid_utf8(ext)) return "";
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// What the run gathered before its submission.
struct Submission {
  std::string url;
  std::string body;
  std::vector<std::string> videos;  // paths, in the order of `reference_videos`
  // Entry i describes videos[i]; the uploads take size and mime from here and the path from there
  // by the same index.
  json video_entries = json::array();
};

// Runs `f` on the blocking pool; a pool task that throws reads as an Io error.
template <class F, class T = typename std::invoke_result_t<F&>::value_type>
asio::awaitable<Result<T>> on_pool(F f) {
  try {
    co_return co_await run_blocking(std::move(f));
  } catch (const std::exception&) {
    co_return fail(AppError::io(IoError::custom("background task failed")));
  }
}

// Walks the references once, in order: sizes of the videos, entries of the pictures.
asio::awaitable<Result<void>> gather_references(const CloudVideoCall& call,
                                                const core::generation::ProviderRequest& request,
                                                Submission& out, json& images) {
  // Only videos take an index. For a picture, a video, a picture and a video, in that order, the
  // two videos get indices 0 and 1, which is what the upload slots are matched against.
  for (const auto& path : request.references) {
    const std::string ext = lowered_extension(path);
    if (!media::is_video_extension(ext)) {
      auto entry = co_await on_pool([&call, &path] { return call.prepare_reference(path); });
      if (!entry) co_return fail(std::move(entry).error());
      images.push_back(std::move(*entry));
      continue;
    }
    auto size = co_await on_pool([&path]() -> Result<std::uint64_t> {
      // The error_code form keeps the system's reason; a thrown exception would reach on_pool and
      // become its general "background task failed".
      std::error_code ec;
      const auto n = fs::file_size(path, ec);
      if (ec) return fail(AppError::io(ec));
      return static_cast<std::uint64_t>(n);
    });
    if (!size) co_return fail(std::move(size).error());
    // The size noted here is binding: the upload refuses the file if it has another size by then.
    // Extensions other than "mov" are declared as "video/mp4".
    out.video_entries.push_back({{"bytes", *size},
                                 {"mime", ext == "mov" ? "video/quicktime" : "video/mp4"},
                                 {"object_key", ""}});
    out.videos.push_back(path);
  }
  co_return Result<void>{};
}

// The open reference file a transfer reads from, and how a read went wrong.
struct UploadSource {
  int fd = -1;
  // Both flags are set by the body reader and looked at after the transfer; being atomic, they
  // allow the reader to run on another thread.
  std::atomic<int> read_errno{0};
  std::atomic<bool> ended_early{false};
  ~UploadSource() {
    // Runs when the last holder lets go, be it the upload or the request's body reader, and also
    // on the early returns of open_reference.
    if (fd >= 0) ::close(fd);
  }
};

// Opens the reference and checks that it still has the submitted size; blocking.
Result<std::shared_ptr<UploadSource>> open_reference(const std::string& path, std::uint64_t bytes) {
  auto source = std::make_shared<UploadSource>();
  source->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (source->fd < 0) return fail(AppError::io_errno(errno));
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the very file that will be read
  // even if the path is replaced meanwhile.
  if (::fstat(source->fd, &st) != 0) return fail(AppError::io_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) != bytes) {
    return fail(AppError::cloud(kReferenceChanged));
  }
  return source;
}

// Sends the files one after another and stops at the first failure. Slots may come in any order,
// and a video without a slot is not sent.
asio::awaitable<Result<void>> upload_references(const CloudVideoCall& call, const Submission& s,
                                                const std::vector<ReferenceUpload>& slots) {
  for (const auto& slot : slots) {
    // Tested before the index is used or narrowed: with two videos only 0 and 1 pass.
    if (slot.index >= s.videos.size()) co_return fail(AppError::cloud("参考视频上传序号无效"));
    if (!slot.upload_url.starts_with("https://")) {
      co_return fail(AppError::cloud("参考视频上传地址无效"));
    }
    const auto i = static_cast<std::size_t>(slot.index);
    const json& entry = s.video_entries[i];
    // Taken from the submitted entry, so the upload's content type agrees with what the cloud was
    // told.
    const auto found = entry.find("mime");
    // Arguments named: GCC 12 may destroy temporaries of a co_await expression twice.
    std::string mime =
        found != entry.end() && found->is_string() ? found->get<std::string>() : "video/mp4";
    std::string url = slot.upload_url;
    std::string path = s.videos[i];
    const std::uint64_t bytes = entry.value("bytes", std::uint64_t{0});
    auto sent = co_await upload_reference_video(call.client, std::move(url), std::move(path), bytes,
                                                std::move(mime));
    if (!sent) co_return fail(std::move(sent).error());
  }
  co_return Result<void>{};
}

// Measured on the steady clock, so a change of the system time does not distort it.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

asio::awaitable<Result<void>> upload_reference_video(const GenerateProxyClient& client,
                                                     std::string url, std::string path,
                                                     std::uint64_t bytes, std::string mime) {
  auto source = co_await on_pool([&path, &bytes] { return open_reference(path, bytes); });
  if (!source) co_return fail(std::move(source).error());

  net::HttpRequest put;
  put.method = "PUT";
  put.url = std::move(url);
  put.header("content-type", std::move(mime));
  put.redirects = net::Redirects::kHttpsOnly;
  put.https_only = true;
  put.timeout = client.request_timeout;
  put.extra_ca_file = client.extra_ca_file;
  put.max_body_bytes = 1 << 20;  // the answer is not read
  put.body_size = bytes;
  // The reader holds its own share of the source, so the descriptor stays open as long as the
  // request keeps this function.
  put.read_body = [s = *source](std::uint64_t offset, char* into,
                                std::size_t n) -> std::optional<std::size_t> {
    // pread takes the offset explicitly, so no file position is kept between calls and a part can
    // be read again.
    const ssize_t got = ::pread(s->fd, into, n, static_cast<off_t>(offset));
    if (got < 0) {
      s->read_errno = errno;
      return std::nullopt;
    }
    // Zero bytes means the offset lies at or past the end: the file has become shorter since its
    // size was checked.
    if (got == 0) s->ended_early = true;
    return static_cast<std::size_t>(got);
  };
  auto answer = co_await net::send_http_request(std::move(put));
  // The reader's findings go before the answer. A failed read can spoil the transfer too, and
  // testing the answer first would hide the disk error or the changed file behind the general
  // upload message.
  if (const int err = (*source)->read_errno.load()) co_return fail(AppError::io_errno(err));
  if ((*source)->ended_early) co_return fail(AppError::cloud(kReferenceChanged));
  if (!answer || answer->status < 200 || answer->status > 299) {
    co_return fail(AppError::cloud(kUploadFailed));
  }
  co_return Result<void>{};
}

asio::awaitable<Result<core::generation::GenerationOutput>> cloud_generate_video(
    const CloudVideoCall& call, core::generation::ProviderRequest request,
    core::generation::VideoOptions options, core::generation::ProgressSender progress) {
  auto checked =
      co_await on_pool([&] { return validate_seedance_references(request, options, call.rules); });
  if (!checked) co_return fail(std::move(checked).error());
  // A resolution of "720p" needs the service "video_seedance25_720p"; any other pairing ends here,
  // before a submission.
  if ("video_seedance25_" + options.video_resolution != call.service) {
    co_return fail(AppError::cloud("视频服务与分辨率不匹配"));
  }
  // Started after the reference checks, so the reported time covers gathering, submission, uploads
  // and polling but not those checks.
  const auto start = std::chrono::steady_clock::now();
  auto url = call.client.access->cloud_function_url("generate-proxy");
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Quorvelle Cloud"));
  // The key identifies the submission, and the confirming second sending depends on it to mean the
  // same job.
  if (!request.request_key) co_return fail(AppError::cloud("缺少视频轮次幂等键"));

  Submission s;
  s.url = *url;
  json images = json::array();
  auto gathered = co_await gather_references(call, request, s, images);
  if (!gathered) co_return fail(std::move(gathered).error());
  // Serialised once so that both sendings carry identical bytes. The pictures are moved in, but
  // the video entries are copied because the uploads still read them. A missing ratio is sent as
  // null.
  s.body = json{{"idempotency_key", *request.request_key},
                {"media", "video"},
                {"prompt", request.prompt},
                {"ratio", request.ratio ? json(*request.ratio) : json(nullptr)},
                {"reference_images", std::move(images)},
                {"reference_videos", s.video_entries},
                {"service", call.service},
                {"video_options",
                 {{"duration", options.duration},
                  {"kind", options.kind},
                  {"model_version", options.model_version},
                  {"video_resolution", options.video_resolution}}}}
               .dump();

  auto first = co_await parse_cloud_video_response(call.client, s.url, s.body);
  if (!first) co_return fail(std::move(first).error());
  // Without an id there is nothing to announce, poll or take up again, so the run ends here and
  // does not submit anew.
  if (!first->remote_task_id) {
    co_return fail(AppError::cloud("云视频任务缺少任务 ID；不会自动重新生成"));
  }
  const std::string remote_id = *first->remote_task_id;
  // A receiver that is gone only means nobody listens any more; the job runs on.
  // Named: GCC 12 may destroy a temporary of the co_await expression twice.
  core::generation::GenerationEvent submitted{core::generation::GenerationEvent::Submit{remote_id}};
  (void)co_await progress.send(std::move(submitted));

  // With no slots handed out, both the uploads and the confirming sending are skipped.
  if (!first->reference_uploads.empty()) {
    auto uploaded = co_await upload_references(call, s, first->reference_uploads);
    if (!uploaded) co_return fail(std::move(uploaded).error());
    auto confirmed = co_await parse_cloud_video_response(call.client, s.url, s.body);
    if (!confirmed) co_return fail(std::move(confirmed).error());
    // Slots offered again mean the cloud still lacks a file; the run fails and does not start
    // another round of uploads.
    if (!confirmed->reference_uploads.empty()) {
      co_return fail(AppError::cloud("参考视频尚未上传完整"));
    }
  }

  auto polled = co_await poll_cloud_job(call.client, s.url, remote_id);
  if (!polled) co_return fail(std::move(polled).error());
  core::generation::GenerationOutput out;
  out.files = std::move(polled->files);
  out.temp_dir = std::move(polled->folder);
  out.submit_id = remote_id;
  out.session_id = remote_id;
  out.elapsed_ms = elapsed_ms(start);
  co_return out;
}

}  // namespace qv::providers::cloud
