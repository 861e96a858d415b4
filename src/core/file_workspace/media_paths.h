// Which files count as media by their extension, and the canonical form of a media file's path
// that external references store and compare.
#pragma once

#include <filesystem>

#include "support/app_error.h"

namespace qv::core::file_workspace {

// png, jpg, jpeg, webp, gif, bmp in any ASCII case. A name without a dot, or whose only dot
// leads it, has no extension; an extension that is not valid UTF-8 counts as none.
bool has_image_extension(const std::filesystem::path& path);
// mp4, mov, webm, mkv, avi, m4v in any ASCII case, with the same reading of the extension.
bool has_video_extension(const std::filesystem::path& path);

// The canonical path (absolute, links resolved) of an existing regular file with an image or
// video extension. Other "原图片不可用，请检查文件权限或重新定位" when the path cannot be
// resolved; Other "请选择支持的图片或视频" for anything that is not such a file.
Result<std::filesystem::path> canonical_media_path(const std::filesystem::path& path);

}  // namespace qv::core::file_workspace
