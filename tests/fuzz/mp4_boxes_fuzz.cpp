// libFuzzer target for the MP4 box reader: any bytes must give a value or an error, never a
// crash, a hang or an out-of-bounds read.
#include <cstddef>
#include <cstdint>

#include "media/mp4_boxes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::media::mp4::MemorySource src(data, size);
  auto info = qv::media::mp4::read_mp4_info(src, size);
  if (info) (void)qv::media::mp4::video_facts(*info);
  return 0;
}
