// Whole-picture operations for pictures that leave the program re-encoded: fitting into a box,
// resampling, laying transparency on white and JPEG encoding. Every call blocks; run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/image.h"
#include "media/image_header.h"
#include "support/app_error.h"

namespace qv::media {

// The size of a width x height picture fitted into box_width x box_height, keeping its aspect
// ratio: factor = min(box_width / width, box_height / height); each side = side x factor rounded
// half away from zero, at least 1. Sides must not be 0.
ImageDimensions fit_size(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height);

// A picture decoded no larger than its use needs, with the size of the whole picture.
struct ReducedPicture {
  Picture picture;
  ImageDimensions full;
};

// Decodes the image file at `path` as decode_image_file does (same failures), except that JPEG
// and WebP are decoded reduced by the largest power of two (up to 8) that keeps the longer side
// at least `min_longest_side`.
Result<ReducedPicture> decode_image_file_reduced(const std::filesystem::path& path,
                                                 uint32_t min_longest_side);

// `picture` resampled to exactly width x height with the Lanczos filter of three lobes. Media
// error with the library's text on failure.
Result<Picture> resize_picture(const Picture& picture, uint32_t width, uint32_t height);

// The picture as 8-bit RGB on white: 16-bit samples rounded to 8 bits, grey repeated, and with
// alpha a every channel c becomes floor((c*a + (255 - a)*255) / 255).
Result<Picture> flatten_on_white(const Picture& picture);

// The pixels as 8-bit RGB rows without padding: grey repeated, alpha dropped (the stored colour
// kept), 16-bit samples rounded to the nearest 8-bit value.
std::vector<uint8_t> rgb8_rows(const Picture& picture);

// A baseline JPEG (JFIF) of an 8-bit RGB picture: three full-resolution components (no chroma
// subsampling), the standard tables scaled for `quality` (1-100), no metadata. Media error with
// the encoder's text on failure.
Result<std::string> encode_jpeg(const Picture& rgb, int quality);

}  // namespace qv::media
