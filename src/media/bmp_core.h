// The byte-level BMP reader behind media/bmp.h. It depends on nothing but the standard
// library and fmt, so the fuzzer can build it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "media/decode_limits.h"

namespace qv::media::bmp {

// One colour channel described by a bit mask; widened to 8 bits with rounding.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;

  // Nothing when the mask's bits are not contiguous.
  static std::optional<Channel> from_mask(uint32_t mask);
  uint8_t read(uint32_t pixel) const;
};

struct Layout {
  uint32_t header_size = 0;
  uint32_t pixel_offset = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool top_down = false;
  uint16_t bpp = 0;
  uint32_t compression = 0;
  Channel red, green, blue, alpha;
  bool has_alpha = false;
  uint64_t palette_offset = 0;
  uint32_t palette_count = 0;
  uint32_t palette_entry = 4;
  uint64_t stride = 0;
  // Bytes from the start of the file that decoding reads: up to the end of the last row.
  uint64_t required_bytes = 0;
  int bands = 3;  // 3, or 4 when a mask gives alpha
};

// Reads and checks the headers (all within `head`) and the decode allowance. Returns an
// error text, empty on success.
std::string read_layout(std::span<const uint8_t> head, Layout& out);

// Writes `layout.height` rows of width x bands bytes, `row_bytes` apart, top row first.
// Returns an error text (empty on success); `bytes` shorter than required is an error.
std::string decode_rows(std::span<const uint8_t> bytes, const Layout& layout, uint8_t* out,
                        size_t row_bytes);

}  // namespace qv::media::bmp
