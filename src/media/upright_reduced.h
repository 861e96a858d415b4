// Decoding a picture only as large as a small use of it needs, upright.
#pragma once

#include <cstdint>
#include <span>

#include "media/image.h"

namespace qv::media {

// Decodes like decode_upright_image (the same limits, checked against the whole picture, and the
// same failures), except that JPEG and WebP are decoded reduced by the largest power of two (up
// to 8) that keeps the longer side at least `min_longest_side`.
Result<Picture> decode_upright_image_reduced(std::span<const uint8_t> bytes,
                                             const DecodeLimits& limits, uint32_t min_longest_side);

}  // namespace qv::media
