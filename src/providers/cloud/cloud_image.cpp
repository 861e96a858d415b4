/*
 * Converts a picture file into the JPEG sent to the cloud: decode, check on request, shrink,
 * flatten, encode, then check the byte size. The conversion is blocking, so two coroutines run it
 * through one pool helper, which turns a thrown exception into a Cloud error; one of them wraps
 * the bytes as a base64 entry and the other returns them raw. The manifest writer stands apart and
 * appends its JSON to a string directly.
 */
#include "providers/cloud/cloud_image.h"

#include <algorithm>
#include <exception>

#include "media/image.h"
#include "media/picture_ops.h"
#include "support/base64.h"
#include "support/json_value.h"
#include "support/runtime.h"
#include "support/unicode.h"

namespace qv::providers::cloud {

namespace {

std::string path_text(const std::filesystem::path& path) {
  return text::to_valid_utf8_lossy(path.string());
}

// The decoder's failure in the texts the user sees: reading the file, or making sense of it.
AppError decode_failure(const std::filesystem::path& path, const AppError& e) {
  if (const IoError* io = e.io_error()) {
    return AppError::cloud("读取图片 " + path_text(path) + " 失败: " + io->display());
  }
  // An error without a text of its own falls back to the formatted one, so the message does not
  // end after the colon.
  const std::string detail = e.text().empty() ? format_app_error(e) : e.text();
  return AppError::cloud("解析图片 " + path_text(path) + " 失败: " + detail);
}

// A side of 14 is refused and 15 passes; 3000 by 1000 gives exactly 3.0 and passes, 3001 by 1000
// does not. The side check comes first, so the divisor is never zero.
Result<void> check_strict(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
  if (w < 15 || h < 15) {
    return fail(AppError::cloud("参考图 " + path_text(path) + " 尺寸过小，宽高都必须大于 14 像素"));
  }
  const double ratio = static_cast<double>(std::max(w, h)) / static_cast<double>(std::min(w, h));
  if (ratio > 3.0) {
    return fail(
        AppError::cloud("参考图 " + path_text(path) + " 宽高比超出方舟支持范围（1:3–3:1）"));
  }
  return {};
}

// The integer box of the longest-side limit; the fit inside it rounds on its own.
media::ImageDimensions box_for(std::uint32_t w, std::uint32_t h) {
  const std::uint64_t longest = std::max(w, h);
  auto side = [&](std::uint32_t s) {
    // For 4000 by 3000 the sides become 1600 and 3000 * 1600 / 4000 = 1200; for 8000 by 4 the
    // short side would be 0 and is raised to 1.
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(s * kMaxReferenceSide / longest));
  };
  return {side(w), side(h)};
}

// Built outside the coroutine: GCC 12 mishandles aggregates with default member initialisers
// constructed inside one.
ReferenceImage reference_entry(const std::string& jpeg) {
  ReferenceImage entry;
  entry.base64 = b64::encode(jpeg);
  return entry;
}

template <class F>
auto on_pool(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  try {
    auto task = run_blocking(std::move(work));
    co_return co_await std::move(task);
  } catch (const std::exception& e) {
    co_return fail(AppError::cloud(std::string("图片预处理任务失败: ") + e.what()));
  }
}

}  // namespace

Result<std::string> convert_reference_image(const std::filesystem::path& path, bool strict) {
  // Large JPEG and WebP files are decoded reduced, never below the size that is sent.
  auto decoded = media::decode_image_file_reduced(path, kMaxReferenceSide);
  if (!decoded) return fail(decode_failure(path, decoded.error()));
  media::Picture picture = std::move(decoded->picture);
  const std::uint32_t w = decoded->full.width, h = decoded->full.height;
  // Width and height are those of the full picture, since the decoded one may already be reduced;
  // the refusals and the target size thus do not depend on how it was decoded.
  if (strict) QV_TRY(check_strict(path, w, h));
  if (std::max(w, h) > kMaxReferenceSide) {
    const auto box = box_for(w, h);
    const auto size = media::fit_size(w, h, box.width, box.height);
    auto scaled = media::resize_picture(picture, size.width, size.height);
    if (!scaled) return fail(AppError::cloud("编码云端图片失败: " + scaled.error().text()));
    picture = std::move(*scaled);
  }
  // JPEG has no alpha channel, so transparency has to be resolved before encoding.
  auto flat = media::flatten_on_white(picture);
  if (!flat) return fail(AppError::cloud("编码云端图片失败: " + flat.error().text()));
  auto jpeg = media::encode_jpeg(*flat, kReferenceJpegQuality);
  if (!jpeg) return fail(AppError::cloud("编码云端图片失败: " + jpeg.error().text()));
  // Counts raw JPEG bytes; base64 later makes the entry about a third larger.
  if (jpeg->size() > kMaxReferenceJpegBytes) {
    return fail(AppError::cloud("参考图 " + path_text(path) + " 转换后超过方舟 10 MB 限制"));
  }
  return std::move(*jpeg);
}

boost::asio::awaitable<Result<ReferenceImage>> prepare_reference_images(std::filesystem::path path,
                                                                        bool strict) {
  // The lambda owns a copy of the path, so the pool task does not refer to this frame.
  auto convert = [path, strict] { return convert_reference_image(path, strict); };
  auto task = on_pool(std::move(convert));
  auto jpeg = co_await std::move(task);
  if (!jpeg) co_return fail(std::move(jpeg).error());
  co_return reference_entry(*jpeg);
}

boost::asio::awaitable<Result<std::string>> prepare_agent_reference_images(
    std::filesystem::path path) {
  auto convert = [path] { return convert_reference_image(path, true); };
  auto task = on_pool(std::move(convert));
  co_return co_await std::move(task);
}

void write_reference_manifest(const std::vector<ManifestReference>& entries, std::string& out,
                              bool first_member) {
  // An empty list still gives `"references":[]`.
  if (!first_member) out += ',';
  out += "\"references\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestReference& e = entries[i];
    if (i > 0) out += ',';
    out += "{\"artifactId\":";
    json::append_quoted(out, e.artifact_id);
    out += ",\"token\":";
    json::append_quoted(out, e.token);
    out += ",\"ordinal\":" + std::to_string(e.ordinal) + ",\"mime\":";
    json::append_quoted(out, e.mime);
    out += ",\"bytes\":" + std::to_string(e.bytes) + ",\"sha256\":";
    json::append_quoted(out, e.sha256);
    out += '}';
  }
  out += ']';
}

}  // namespace qv::providers::cloud
