/*
 * Gets one to four pictures by sending submissions one after another and leaves the result files
 * in temporary folders. The references are converted once and reused in every body; each
 * submission has its own key. An answer takes one of three paths: a pending job is polled, a
 * finished artifact is downloaded and acknowledged, and inline base64 images are decoded to disk.
 * A single submission keeps its own folder, while several are gathered into one. The first failure
 * ends the call.
 */
#include "providers/cloud/cloud_images.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "providers/cloud/job_poll.h"
#include "support/base64.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::cloud {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr char kSubmitLabel[] = "云生成请求失败";

struct Submission {
  CloudDownload download;
  std::optional<std::string> remote_job_id;
};

// Any mime other than the two named here, also an empty one, is stored as png.
std::string_view inline_extension(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

Result<fs::path> new_cloud_folder(const GenerateProxyClient& client) {
  std::error_code ec;
  // With a configured root `ec` stays clear, so the check below concerns only the system lookup.
  fs::path root = client.temp_root.empty() ? fs::temp_directory_path(ec) : client.temp_root;
  if (ec) return fail(AppError::io(ec));
  // The new ULID gives each call a folder name of its own, so files of separate submissions do not
  // meet.
  fs::path folder = root / ("quorvelle-cloud-" + ids::new_ulid());
  fs::create_directories(folder, ec);
  if (ec) return fail(AppError::io(ec));
  return folder;
}

Result<CloudDownload> write_inline_images(const GenerateProxyClient& client,
                                          const std::vector<CloudImage>& images) {
  auto folder = QV_TRY(new_cloud_folder(client));
  CloudDownload out{{}, folder};
  int i = 0;
  for (const auto& image : images) {
    auto bytes = b64::decode(image.base64);
    if (!bytes) return fail(AppError::cloud("云图片 base64 无效: " + bytes.error()));
    fs::path file = folder / fmt::format("result-{}.{}", ++i, inline_extension(image.mime));
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // seen by the check below; EIO stands in when errno is zero.
    f.close();
    if (!f) return fail(AppError::io_errno(errno ? errno : EIO));
    out.files.push_back(std::move(file));
  }
  if (images.empty()) return fail(AppError::cloud("云生成未返回图片"));
  return out;
}

// Moves one submission's files into the gathering folder as "<k>-<name>", never replacing.
Result<void> gather(const CloudDownload& from, int k, const fs::path& into,
                    std::vector<fs::path>& files) {
  for (const auto& file : from.files) {
    if (file.filename().empty()) return fail(AppError::cloud("云图片路径无效"));
    // The second submission's `result-1.png` becomes `2-result-1.png`; without the prefix the
    // equal names of several submissions would collide.
    fs::path target = into / (std::to_string(k) + "-" + file.filename().string());
    auto moved = files::rename_no_replace(files::real_file_env(), file, target);
    if (!moved) return fail(AppError::cloud("汇拢云图片失败: " + format_app_error(moved.error())));
    files.push_back(std::move(target));
  }
  std::error_code ignored;
  // `remove` deletes a folder only when it is empty, so anything left inside keeps it; a failure
  // here does not spoil the moved files.
  fs::remove(from.folder, ignored);
  return {};
}

std::string submission_body(const CloudImagesCall& call,
                            const core::generation::ProviderRequest& request,
                            const std::string& key, const nlohmann::json& references) {
  // The braces form a JSON object because every element is a pair starting with a string. A
  // missing ratio is sent as null, a missing transparent flag as false.
  nlohmann::json body = {
      {"idempotency_key", key},
      {"media", "image"},
      {"prompt", request.prompt},
      {"ratio", request.ratio ? nlohmann::json(*request.ratio) : nlohmann::json(nullptr)},
      {"reference_images", references},
      {"service", call.service},
      {"transparent", request.transparent.value_or(false)},
  };
  return body.dump();
}

// `call` and `url` are held by reference across suspensions, so the caller must keep both alive
// until the result is there.
asio::awaitable<Result<Submission>> submit_one(const CloudImagesCall& call, const std::string& url,
                                               std::string body, std::string key) {
  net::CloudRequest request;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto answer =
      co_await call.client.access->send_authorized_request(std::move(request), kSubmitLabel);
  if (!answer) co_return fail(std::move(answer).error());
  const std::string text = text::to_valid_utf8_lossy(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    if (auto message = error_body_message(text)) co_return fail(AppError::cloud(*message));
    co_return fail(AppError::cloud(fmt::format("云生成失败（HTTP {}）", answer->status)));
  }
  auto read = read_generate_response(text);
  if (!read) co_return fail(AppError::cloud("解析云生成响应失败: " + read.error()));
  const auto& status = read->status;

  if (read->pending()) {
    if (!read->remote_task_id) co_return fail(AppError::cloud("异步云任务缺少 remote_task_id"));
    std::string id = *read->remote_task_id;
    // Awaited before polling starts, so the caller has the id before the long wait for the job.
    if (call.on_submitted) co_await call.on_submitted(id);
    auto polled = co_await poll_cloud_job(call.client, url, id);
    if (!polled) co_return fail(std::move(polled).error());
    co_return Submission{std::move(*polled), std::move(id)};
  }
  // A settled job that is ready with its artifact: "settlement_pending" is as final as
  // "succeeded", and refusing it would lose a paid result that has no id to recover by.
  if ((status == "succeeded" || status == "settlement_pending") && read->artifact) {
    // Without a remote id the submission's key names the download, the acknowledgement and the
    // reported job id.
    std::string name = read->remote_task_id.value_or(key);
    auto download = co_await download_cloud_result(call.client, *read->artifact, name);
    if (!download) co_return fail(std::move(download).error());
    // Acknowledged only after the download succeeded; a failed one returns above.
    co_await acknowledge_cloud_artifact(call.client, url, name);
    co_return Submission{std::move(*download), std::move(name)};
  }
  // A ready artifact has returned by now, and a succeeded status goes on to the inline images even
  // if an error is present.
  if (status != "succeeded" && read->error) co_return fail(AppError::cloud(read->error->message));
  auto images = std::move(read->images);
  auto written =
      co_await run_blocking([&call, &images] { return write_inline_images(call.client, images); });
  if (!written) co_return fail(std::move(written).error());
  co_return Submission{std::move(*written), std::nullopt};
}

}  // namespace

std::vector<std::string> cloud_image_keys(const std::string& request_key, std::uint32_t count,
                                          bool continued) {
  // A count of 0 becomes 1 and 9 becomes 4. For key `abc` and count 3 the result is `abc`,
  // `abc-n2`, `abc-n3`; a continued job puts the ULID before the suffix, so its keys differ from
  // those of earlier runs.
  const std::uint32_t n = std::clamp<std::uint32_t>(count, 1, 4);
  const std::string base = continued ? request_key + "-" + ids::new_ulid() : request_key;
  std::vector<std::string> keys = {base};
  for (std::uint32_t k = 2; k <= n; ++k) keys.push_back(base + "-n" + std::to_string(k));
  return keys;
}

asio::awaitable<Result<CloudImagesResult>> cloud_generate_images(
    const CloudImagesCall& call, core::generation::ProviderRequest request, bool continued) {
  const auto start = std::chrono::steady_clock::now();
  auto url = call.client.access->cloud_function_url("generate-proxy");
  if (!url) co_return fail(AppError::cloud("当前构建未配置 Quorvelle Cloud"));
  if (!request.request_key) co_return fail(AppError::cloud("云生成缺少 job id"));
  auto keys = cloud_image_keys(*request.request_key, request.count.value_or(1), continued);

  nlohmann::json references = nlohmann::json::array();
  for (const auto& path : request.references) {
    auto entry = co_await run_blocking([&call, &path] { return call.prepare_reference(path); });
    if (!entry) co_return fail(std::move(entry).error());
    references.push_back(std::move(*entry));
  }

  CloudImagesResult result;
  // Starts as the request key without a ULID or suffix; each submission with a job id overwrites
  // it, so the last one stays.
  result.submit_id = *request.request_key;
  for (std::size_t k = 1; k <= keys.size(); ++k) {
    std::string body = submission_body(call, request, keys[k - 1], references);
    auto one = co_await submit_one(call, *url, std::move(body), keys[k - 1]);
    if (!one) co_return fail(std::move(one).error());
    if (one->remote_job_id) result.submit_id = *one->remote_job_id;
    if (keys.size() == 1) {
      result.files = std::move(one->download.files);
      result.folder = std::move(one->download.folder);
      continue;
    }
    // The gathering folder is made once, after the first submission has succeeded.
    if (result.folder.empty()) {
      auto folder = co_await run_blocking([&call] { return new_cloud_folder(call.client); });
      if (!folder) co_return fail(std::move(folder).error());
      result.folder = std::move(*folder);
    }
    auto gathered = co_await run_blocking(
        [&] { return gather(one->download, static_cast<int>(k), result.folder, result.files); });
    if (!gathered) co_return fail(std::move(gathered).error());
  }
  result.elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  co_return result;
}

}  // namespace qv::providers::cloud
