// The exchange with the "generate-proxy" cloud function as this client sees it: the answer
// records, their strict reader, the contract a result file must meet, and the one signed
// sending used for video submissions and upload abandonment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/cloud_access.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::providers::cloud {

struct CloudImage {
  std::string mime;
  std::string base64;
  static constexpr auto json_record =
      json::record({.name = "CloudImage"}, json::field("mime", &CloudImage::mime),
                   json::field("base64", &CloudImage::base64));
};

struct CloudArtifact {
  std::string url;
  std::string mime;
  std::uint64_t bytes = 0;
  std::string sha256;
  static constexpr auto json_record = json::record(
      {.name = "CloudArtifact"}, json::field("url", &CloudArtifact::url),
      json::field("mime", &CloudArtifact::mime), json::field("bytes", &CloudArtifact::bytes),
      json::field("sha256", &CloudArtifact::sha256));
};

struct ReferenceUpload {
  std::uint64_t index = 0;
  std::string upload_url;
  static constexpr auto json_record =
      json::record({.name = "ReferenceUpload"}, json::field("index", &ReferenceUpload::index),
                   json::field("upload_url", &ReferenceUpload::upload_url));
};

struct CloudJobError {
  std::string message;
  static constexpr auto json_record =
      json::record({.name = "CloudJobError"}, json::field("message", &CloudJobError::message));
};

struct GenerateResponse {
  std::string status;
  std::vector<CloudImage> images;
  std::optional<std::string> remote_task_id;
  std::optional<CloudArtifact> artifact;
  std::optional<CloudJobError> error;
  std::vector<ReferenceUpload> reference_uploads;
  static constexpr auto json_record = json::record(
      {.name = "GenerateResponse"}, json::field("status", &GenerateResponse::status),
      json::field("images", &GenerateResponse::images, json::kDefault),
      json::field("remote_task_id", &GenerateResponse::remote_task_id),
      json::field("artifact", &GenerateResponse::artifact),
      json::field("error", &GenerateResponse::error),
      json::field("reference_uploads", &GenerateResponse::reference_uploads, json::kDefault));

  // The job was taken and is still under way: queued, leased, running, uploading or
  // cancel_requested.
  bool pending() const;
  bool succeeded() const { return status == "succeeded"; }
};

// Reads an answer body: members given twice anywhere, a wrong type, a missing `status` or text
// after the value make it unreadable; unknown members are skipped. The error is the reader's
// message.
std::expected<GenerateResponse, std::string> read_generate_response(std::string_view body);

// The value at "/error/message" of an error body when it is a text.
std::optional<std::string> error_body_message(std::string_view body);

// The result file contract.
inline constexpr std::uint64_t kImageArtifactMaxBytes = 20'971'520;
inline constexpr std::uint64_t kVideoArtifactMaxBytes = 524'288'000;
std::uint64_t artifact_size_limit(std::string_view mime);
// "png", "jpg", "webp" or "mp4" for the four accepted types, compared exactly.
std::optional<std::string_view> artifact_extension(std::string_view mime);
bool is_sha256_hex(std::string_view text);

// The remote job id as it may appear in a file name: every byte outside [A-Za-z0-9_-] becomes
// "_", so that an id holding "/" or ".." cannot steer the path. Plain ids stay as they are.
std::string file_name_part(std::string_view remote_job_id);

// The JSON text of a request body with its members in ascending order of their names.
std::string request_body(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members);

// What the cloud generation client needs: the signed door, how result files are fetched, and
// the waits, which tests replace.
struct GenerateProxyClient {
  std::shared_ptr<net::CloudAccess> access;
  // Limit of a whole download (the shared client's request time-out).
  std::chrono::milliseconds request_timeout{std::chrono::seconds(180)};
  // Trusted besides the system store for downloads; tests point it at their own CA.
  std::filesystem::path extra_ca_file;
  // Where the "quorvelle-cloud-" folders go; the system's temporary folder when empty.
  std::filesystem::path temp_root;
  // Waits between polls; a timer on the calling task's executor when empty.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  boost::asio::awaitable<void> wait(std::chrono::milliseconds d) const;
};

inline constexpr char kVideoRequestLabel[] = "云视频请求失败；不会自动重新生成";

// Sends `body` once to `url` with the video label and reads the answer as a GenerateResponse.
boost::asio::awaitable<Result<GenerateResponse>> parse_cloud_video_response(
    const GenerateProxyClient& client, std::string url, std::string body);

}  // namespace qv::providers::cloud
