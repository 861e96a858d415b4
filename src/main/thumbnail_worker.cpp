#include <system_error>

#include "main/worker_modes.h"
#include "media/image.h"
#include "media/thumbnail.h"
#include "media/video_thumbnail.h"
#include "native/video/video_reader.h"

namespace qv::app {

int thumbnail_worker_main(const std::string& video_path, const std::string& output_path,
                          std::string_view max_side_text) {
  auto max_side = parse_max_side(max_side_text);
  if (!max_side) return 2;
  // The frame has its own name beside the output, so removing it never removes the output.
  const std::filesystem::path frame = media::worker_frame_path(output_path);
  bool ok = [&] {
    uint32_t rotation = 0;
    if (native::mf_extract_frame(video_path.c_str(), frame.c_str(), &rotation) < 0) return false;
    auto picture = media::decode_image_file(frame);
    if (!picture) return false;
    media::Picture turned = media::rotate_clockwise(*picture, static_cast<int>(rotation));
    // A helper process with no library of its own: the file goes to the disk directly.
    return media::save_thumbnail(files::real_file_env(), turned, output_path, *max_side)
        .has_value();
  }();
  std::error_code ec;
  std::filesystem::remove(frame, ec);
  return ok ? 0 : 1;
}

}  // namespace qv::app
