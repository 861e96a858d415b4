// A small decoder of Windows bitmaps. libvips has no trusted BMP loader (only ImageMagick,
// which we keep closed to outside input), and BMP is simple enough to read ourselves.
//
// Supported: BITMAPCOREHEADER and BITMAPINFOHEADER (and its V2..V5 extensions), 1/4/8-bit
// palette, 16/24/32-bit uncompressed, 16/32-bit bit fields (with alpha when a mask says so),
// bottom-up and top-down rows. RLE and embedded JPEG/PNG are refused.
#pragma once

#include <cstdint>
#include <span>

#include "media/image.h"
#include "support/app_error.h"

namespace qv::media {

struct BmpLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  // Bytes from the start of the file that decoding reads: up to the end of the last row.
  uint64_t required_bytes = 0;
};

// Reads the headers (they must all be within `head`) and checks the decode allowance, so the
// caller knows how much of the file to read before reading it. Media error on anything wrong.
Result<BmpLayout> read_bmp_layout(std::span<const uint8_t> head);

// Decodes a whole BMP file held in `bytes`. Every size and offset is checked against the
// buffer; a short or malformed file is a Media error, never an out-of-bounds read.
Result<Picture> decode_bmp(std::span<const uint8_t> bytes);

}  // namespace qv::media
