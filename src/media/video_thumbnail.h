// The first-frame thumbnail of a video: this program's own thumbnail worker first, FFmpeg when
// the worker fails. Blocking: each tool may hold the thread up to 15 s.
#pragma once

#include <filesystem>

#include "support/app_error.h"

namespace qv::media {

// Writes the video's thumbnail (a JPEG of at most 480 pixels a side) to `dest`, creating its
// parent folders. The tools write a temporary "<dest stem>.<ULID>.jpg" beside `dest`, which is
// checked (it must decode, with both sides non-zero and none above 480: else Media
// "视频封面尺寸无效") and renamed into place, so `dest` is never partial. The temporary and its
// ".bmp" sibling (the worker's intermediate frame) are always removed. Errors: Io for folders,
// the executable path, starting a tool and the final rename; Media from the tools ("视频封面提取
// 超时", "视频封面提取失败", tool discovery) and from decoding the frame.
Result<void> make_thumbnail(const std::filesystem::path& video, const std::filesystem::path& dest);

}  // namespace qv::media
