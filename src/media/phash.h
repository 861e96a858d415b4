// The 64-bit difference hash of a picture, used to find the same picture at other sizes.
// Parsing and comparing stored hash texts live in media/phash_text.h.
#pragma once

#include <string>

#include "media/image.h"

namespace qv::media {

// The hash as 16 lowercase hexadecimal digits. The picture is sampled to 9 x 8 by nearest
// neighbour at pixel centres and turned grey (single-precision weights 0.2126, 0.7152,
// 0.0722); bit 8*row + column is set when the right-hand neighbour is strictly darker. A
// picture without pixels hashes to all zeros. Pure and thread-safe.
std::string perceptual_hash(const Picture& picture);

}  // namespace qv::media
