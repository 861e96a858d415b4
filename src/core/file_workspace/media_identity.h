// Which files count as library media and the canonical form under which a media file outside
// the library is recorded. (The content fingerprint is `fingerprint_file` in moves.h.)
#pragma once

#include <filesystem>

#include "support/app_error.h"

namespace qv::core::file_workspace {

// Whether the path's extension (after the last "." of the file name; a leading dot alone is no
// extension; not valid UTF-8 is none) is png, jpg, jpeg, webp, gif or bmp, ASCII case ignored.
bool has_image_extension(const std::filesystem::path& path);
// The same for mp4, mov, webm, mkv, avi and m4v.
bool has_video_extension(const std::filesystem::path& path);

// The canonical path (links resolved, absolute) of an existing regular file with an image or
// video extension. Errors (Other): "原图片不可用，请检查文件权限或重新定位" when the path cannot
// be resolved, "请选择支持的图片或视频" for anything but such a file.
Result<std::filesystem::path> canonical_media_path(const std::filesystem::path& path);

}  // namespace qv::core::file_workspace
