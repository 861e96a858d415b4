// libFuzzer target for the picture signatures: any bytes give a format or none, and a format
// always has its name.
#include <cstddef>
#include <cstdint>

#include "collect/image_sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto format = qv::collect::sniff_image_format({data, size});
  if (format && qv::collect::sniffed_format_name(*format).empty()) __builtin_trap();
  return 0;
}
