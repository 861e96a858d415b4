#include "media/video_thumbnail.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "media/image.h"
#include "media/thumbnail.h"
#include "media/tools.h"
#include "support/ids.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;

class TempFrames {
 public:
  explicit TempFrames(fs::path jpg) : jpg_(std::move(jpg)) {}
  TempFrames(const TempFrames&) = delete;
  TempFrames& operator=(const TempFrames&) = delete;
  ~TempFrames() {
    std::error_code ec;
    fs::remove(jpg_, ec);
    fs::path bmp = jpg_;
    fs::remove(bmp.replace_extension("bmp"), ec);
  }
  const fs::path& jpg() const { return jpg_; }

 private:
  fs::path jpg_;
};

Result<void> run_ffmpeg(const fs::path& video, const fs::path& out) {
  const fs::path ffmpeg = QV_TRY(resolve_media_tool(MediaTool::FFmpeg));
  platform::ProcessOptions cmd;
  cmd.program = ffmpeg;
  const std::string side = std::to_string(kThumbnailMaxSide);
  cmd.args = {"-nostdin",  "-y",
              "-i",        video.string(),
              "-frames:v", "1",
              "-vf",       "scale=" + side + ":" + side + ":force_original_aspect_ratio=decrease",
              out.string()};
  return run_thumbnail_command(std::move(cmd));
}

}  // namespace

Result<void> make_thumbnail(const fs::path& video, const fs::path& dest) {
  std::error_code ec;
  if (dest.has_parent_path()) {
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
  }
  fs::path tmp_path = dest;
  tmp_path.replace_extension(ids::new_ulid() + ".jpg");
  TempFrames tmp(tmp_path);

  const fs::path self = QV_TRY(helper_executable());
  platform::ProcessOptions worker;
  worker.program = self;
  worker.args = {"--video-thumbnail-worker", video.string(), tmp.jpg().string(),
                 std::to_string(kThumbnailMaxSide)};
  if (!run_thumbnail_command(std::move(worker))) QV_TRY(run_ffmpeg(video, tmp.jpg()));

  auto frame = decode_image_file(tmp.jpg());
  if (!frame) {
    const IoError* io = frame.error().io_error();
    return fail(io ? AppError::media(io->display()) : frame.error());
  }
  const uint32_t w = frame->width(), h = frame->height();
  if (w == 0 || h == 0 || std::max(w, h) > kThumbnailMaxSide) {
    return fail(AppError::media("视频封面尺寸无效"));
  }
  if (std::rename(tmp.jpg().c_str(), dest.c_str()) != 0) return fail(AppError::io_errno(errno));
  return {};
}

}  // namespace qv::media
