#include "main/worker_modes.h"

namespace qv::app {

int thumbnail_worker_main(const std::string& video_path, const std::string& output_path,
                          std::string_view max_side) {
  (void)video_path;
  (void)output_path;
  if (!parse_max_side(max_side)) return 2;
  return 1;
}

}  // namespace qv::app
