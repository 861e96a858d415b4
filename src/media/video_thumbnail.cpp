/*
 * Makes the still picture in a temporary file and puts it at the destination only after it has
 * been decoded and measured. The helpers run first, the program's own worker before FFmpeg, then
 * comes the check, then the rename. An early return on the way leaves the old destination as it
 * was.
 */
#include "media/video_thumbnail.h"

#include <cerrno>
#include <string>

#include "media/image.h"
#include "media/thumbnail.h"
#include "media/tools.h"
#include "support/files.h"
#include "support/ids.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;

// Uses the error-code form of remove, so the destructor cannot throw and a path that is already
// gone is no error. After a successful rename that is the case for the temporary picture.
struct RemoveOnExit {
  std::vector<fs::path> paths;
  ~RemoveOnExit() {
    for (const auto& p : paths) {
      std::error_code ec;
      fs::remove(p, ec);
    }
  }
};

Result<void> first_frame_with_tools(const fs::path& video, const fs::path& frame) {
  platform::ProcessOptions worker;
  worker.program = QV_TRY(helper_executable());
  worker.args = {"--video-thumbnail-worker", video.string(), frame.string(),
                 std::to_string(kThumbnailMaxSide)};
  if (run_thumbnail_command(worker)) return {};

  // The worker's error is dropped: FFmpeg is the fallback, and its failure is what counts.
  fs::path ffmpeg = QV_TRY(resolve_media_tool(MediaTool::FFmpeg));
  platform::ProcessOptions cmd;
  cmd.program = ffmpeg;
  // "file:" keeps a path that looks like a URL or protocol from being opened as one.
  cmd.args = {"-nostdin",
              "-y",
              "-i",
              "file:" + video.string(),
              "-frames:v",
              "1",
              "-vf",
              "scale=" + std::to_string(kThumbnailMaxSide) + ":" +
                  std::to_string(kThumbnailMaxSide) + ":force_original_aspect_ratio=decrease",
              "file:" + frame.string()};
  return run_thumbnail_command(cmd);
}

}  // namespace

fs::path worker_frame_path(const fs::path& output) {
  fs::path frame = output;
  frame.replace_extension("frame.bmp");
  return frame;
}

Result<void> make_thumbnail(files::FileEnv& env, const fs::path& video, const fs::path& dest) {
  if (dest.has_parent_path()) QV_TRY(files::create_folders(env, dest.parent_path()));
  fs::path tmp = dest;
  // "clip.jpg" becomes "clip.<ulid>.jpg", and its worker frame "clip.<ulid>.frame.bmp". The fresh
  // id keeps two runs for one destination apart.
  tmp.replace_extension(ids::new_ulid() + ".jpg");
  RemoveOnExit cleanup{{tmp, worker_frame_path(tmp)}};

  QV_TRY(first_frame_with_tools(video, tmp));

  // A helper's zero exit does not prove a usable picture, so the file is decoded before it is
  // published.
  Picture frame = QV_TRY(decode_image_file(tmp));
  const uint32_t w = frame.width(), h = frame.height();
  if (w == 0 || h == 0 || std::max(w, h) > kThumbnailMaxSide)
    return fail(AppError::media("视频封面尺寸无效"));
  if (env.rename(tmp.c_str(), dest.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace qv::media
