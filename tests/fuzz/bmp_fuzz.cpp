// libFuzzer target for the BMP reader: any bytes must give pixels or an error text, never a
// crash or a read outside the buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/bmp_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  qv::media::bmp::Layout layout;
  if (!qv::media::bmp::read_layout(bytes, layout).empty()) return 0;
  if (layout.required_bytes > size) return 0;  // the decoder would refuse it as truncated
  const size_t row_bytes = size_t{layout.width} * static_cast<size_t>(layout.bands);
  std::vector<uint8_t> pixels(row_bytes * layout.height);
  if (!qv::media::bmp::decode_rows(bytes, layout, pixels.data(), row_bytes).empty()) {
    __builtin_trap();  // a layout it accepted must decode
  }
  return 0;
}
