/*
 * Converts between picture bytes and base64 data URLs, and maps file extensions to the MIME type
 * such a URL names.
 */
#include "core/assets/data_url.h"

#include "support/base64.h"

namespace qv::core::assets {

Result<std::vector<std::uint8_t>> decode_data_url(std::string_view data_url) {
  // "data:image/png;base64,QUJD" leaves "QUJD" to decode, which gives the three bytes "ABC".
  const std::size_t comma = data_url.find(',');
  const std::string_view payload =
      comma == std::string_view::npos ? data_url : data_url.substr(comma + 1);
  auto bytes = b64::decode(payload);
  if (!bytes) return fail(AppError::media("data URL base64 解码失败: " + bytes.error()));
  return std::move(*bytes);
}

std::string make_data_url(std::string_view mime, std::string_view bytes) {
  std::string out = "data:";
  out += mime;
  out += ";base64,";
  out += b64::encode(bytes);
  return out;
}

// The match is case-sensitive: "PNG" gives nullopt, so the extension must be lowered first.
std::optional<std::string_view> image_mime_for_extension(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "bmp") return "image/bmp";
  return std::nullopt;
}

}  // namespace qv::core::assets
