/*
 * Turns image files on disk into JSON parts that carry their bytes as Base64.
 * image_attachment_parts walks the images and hands one shared total to encode_image_attachment,
 * which checks path, size and signature in that order before it encodes. The first failure ends
 * the walk and drops the parts already built.
 */
#include "core/local_agents/virid_od/attachments.h"

#include <sys/stat.h>

#include "support/base64.h"
#include "support/files.h"

namespace qv::core::local_agents::virid_od {

std::optional<std::string> image_media_type(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // RIFF is a container that WAV and AVI use too, so the form type in bytes 8 to 11 decides. The
  // length test comes first because substr throws when its start lies past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::expected<nlohmann::ordered_json, std::string> encode_image_attachment(
    const DeliveryImage& image, std::uint64_t& running_total) {
  std::filesystem::path path(image.path);
  if (!path.is_absolute()) return std::unexpected("Agent 图片须为本机绝对路径");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("Agent 输入图片已不可用");
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Added before the test, so the total includes the image being judged: three of 20 MiB pass at
  // 60, a fourth of 5 MiB makes 65 and is refused.
  running_total += size;
  if (size > kMaxAttachmentBytes || running_total > kMaxAttachmentTotalBytes) {
    return std::unexpected("Agent 图片单张不能超过 20 MB，合计不能超过 64 MB");
  }
  // The size was checked above; a file that grew since is read only up to the limit.
  auto bytes = files::read_file_bytes(path, kMaxAttachmentBytes);
  if (!bytes) return std::unexpected("读取 Agent 输入图片失败");
  auto media_type = image_media_type(*bytes);
  if (!media_type) return std::unexpected("Agent 图片附件仅支持 PNG、JPEG、WebP 或 GIF");
  nlohmann::ordered_json part = nlohmann::ordered_json::object();
  part["type"] = "image";
  part["mediaType"] = *media_type;
  part["data"] = b64::encode(std::string_view(*bytes));
  part["name"] = image.name ? nlohmann::ordered_json(*image.name) : nullptr;
  return part;
}

Result<std::vector<nlohmann::ordered_json>> image_attachment_parts(
    const std::vector<DeliveryImage>& images) {
  std::vector<nlohmann::ordered_json> parts;
  std::uint64_t total = 0;
  for (const auto& image : images) {
    auto part = encode_image_attachment(image, total);
    if (!part) return fail(AppError::other(part.error()));
    parts.push_back(std::move(*part));
  }
  return parts;
}

}  // namespace qv::core::local_agents::virid_od
