// Pictures sent to the product's cloud as references: each is turned into one bounded JPEG
// (at most 1600 pixels a side, quality 88, transparency on white, at most 10 MiB). Strict checks
// (both sides over 14 pixels, aspect ratio within 1:3 to 3:1) are the generation callers'; image
// understanding asks without them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::providers::cloud {

inline constexpr std::uint32_t kMaxReferenceSide = 1600;
inline constexpr int kReferenceJpegQuality = 88;
inline constexpr std::size_t kMaxReferenceJpegBytes = 10'485'760;

// The JSON entry a submission carries for one picture; members in ascending name order.
struct ReferenceImage {
  std::string base64;  // standard alphabet, padded
  std::string mime = "image/jpeg";

  static constexpr auto json_record =
      json::record({.name = "ReferenceImage"}, json::field("base64", &ReferenceImage::base64),
                   json::field("mime", &ReferenceImage::mime));
};

// One element of the "references" member of an agent run's input manifest.
struct ManifestReference {
  std::string artifact_id;
  std::string token;
  std::uint64_t ordinal = 0;
  std::string mime;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// Blocking: the JPEG bytes of the picture at `path`, or a Cloud error ("读取图片 …", "解析图片 …",
// with `strict` the size and ratio refusals, "编码云端图片失败: …", "… 转换后超过方舟 10 MB
// 限制"). Writes no file. Run it on the blocking pool only.
Result<std::string> convert_reference_image(const std::filesystem::path& path, bool strict);

// The conversion on the blocking pool, as the entry submissions carry. A failure of the pool
// task itself is Cloud "图片预处理任务失败: " + its text.
boost::asio::awaitable<Result<ReferenceImage>> prepare_reference_images(std::filesystem::path path,
                                                                        bool strict);

// The conversion with strict checks, on the blocking pool, as the bytes themselves.
boost::asio::awaitable<Result<std::string>> prepare_agent_reference_images(
    std::filesystem::path path);

// Appends the member "references":[...] to a manifest object being written compactly, after a
// comma unless it is the object's first member. Members of each entry: artifactId, token,
// ordinal, mime, bytes, sha256.
void write_reference_manifest(const std::vector<ManifestReference>& entries, std::string& out,
                              bool first_member);

}  // namespace qv::providers::cloud
