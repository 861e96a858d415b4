// The thumbnail of a video: its first frame, taken by the program's own thumbnail worker
// (a helper process, so a bad file cannot take the application down) or else by FFmpeg.
#pragma once

#include <filesystem>

#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::media {

// Where the thumbnail worker puts the decoded frame for `output`: beside it, named
// "<stem>.frame.bmp", never the output itself (also when the output ends in ".bmp").
std::filesystem::path worker_frame_path(const std::filesystem::path& output);

// Writes the first frame of `video` to `dest` as a JPEG of at most 480 pixels a side. The
// frame is made under a temporary name beside `dest` and renamed into place, so `dest` never
// holds a partial file; the temporary files are always removed. Blocks for up to 15 s per
// helper (about 30 s when the worker hangs and FFmpeg runs). Errors: Io for folders, the
// helper's start and the rename; Media for helper failures, decoding and a frame of the wrong
// size ("视频封面尺寸无效"); the tool-resolution error when the worker failed and FFmpeg is
// missing. The folders and the final rename go through `env`; the helpers write the frame
// themselves.
Result<void> make_thumbnail(files::FileEnv& env, const std::filesystem::path& video,
                            const std::filesystem::path& dest);

}  // namespace qv::media
