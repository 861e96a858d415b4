/*
 * Decides by extension whether a path is an image or a video, and resolves a chosen path to the
 * real file behind it. Both tests read the extension through extension_text, and
 * canonical_media_path applies them to the resolved path.
 */
#include "core/file_workspace/media_identity.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "media/probe.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> extension_text(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty() || !text::is_valid_utf8(ext)) return std::nullopt;
  // Drops the dot that extension() keeps: "a.PNG" gives "PNG", and "a." gives an empty text, which
  // matches no image type.
  return ext.substr(1);
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool has_image_extension(const fs::path& path) {
  static constexpr std::array<std::string_view, 6> kImages = {"png",  "jpg", "jpeg",
                                                              "webp", "gif", "bmp"};
  auto ext = extension_text(path);
  if (!ext) return false;
  const std::string lower = ascii_lower(std::move(*ext));
  for (auto e : kImages) {
    if (lower == e) return true;
  }
  return false;
}

bool has_video_extension(const fs::path& path) {
  auto ext = extension_text(path);
  return ext && media::is_video_extension(*ext);
}

Result<fs::path> canonical_media_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(other_error("原图片不可用，请检查文件权限或重新定位"));
  // The real file's name is what counts: a link "a.png" to "notes.txt" is refused, while a link
  // "a" to "b.png" is accepted.
  if (!fs::is_regular_file(canonical, ec) ||
      !(has_image_extension(canonical) || has_video_extension(canonical))) {
    return fail(other_error("请选择支持的图片或视频"));
  }
  return canonical;
}

}  // namespace qv::core::file_workspace
