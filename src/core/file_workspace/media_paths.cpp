/*
 * Sorts paths into images and videos by a lower-cased extension and turns a media path into its
 * resolved form. An empty extension stands for none at all, so both tests answer false for it.
 */
#include "core/file_workspace/media_paths.h"

#include <array>
#include <string_view>
#include <system_error>

#include "media/probe.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace {

namespace fs = std::filesystem;

std::string extension_lower(const fs::path& path) {
  std::string ext = path.extension().native();  // "" for ".png" and "name"
  // Below two bytes there is either no extension or just the dot of a name like "a.", so both give
  // the empty result.
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return {};
  ext.erase(0, 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

}  // namespace

bool has_image_extension(const fs::path& path) {
  static constexpr std::array<std::string_view, 6> kImage = {"png",  "jpg", "jpeg",
                                                             "webp", "gif", "bmp"};
  const std::string ext = extension_lower(path);
  for (auto e : kImage) {
    if (ext == e) return true;
  }
  return false;
}

bool has_video_extension(const fs::path& path) {
  const std::string ext = extension_lower(path);
  return !ext.empty() && media::is_video_extension(ext);
}

Result<fs::path> canonical_media_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(AppError::other("原图片不可用，请检查文件权限或重新定位"));
  // With ec passed, a failed status query gives false instead of throwing, and ends in the same
  // refusal as an unsupported file.
  if (!fs::is_regular_file(canonical, ec) ||
      !(has_image_extension(canonical) || has_video_extension(canonical))) {
    return fail(AppError::other("请选择支持的图片或视频"));
  }
  return canonical;
}

}  // namespace qv::core::file_workspace
