// libvips plumbing shared by the picture units of this folder. Not for use outside src/media.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "media/image.h"
#include "support/app_error.h"

namespace qv::media::detail {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;
using VipsSourcePtr = std::unique_ptr<VipsSource, GObjectUnref>;

// Where encoded picture bytes come from: a file (each load opens it afresh) or bytes in
// memory, which must outlive every image loaded from them.
struct ImageInput {
  const std::filesystem::path* path = nullptr;
  std::span<const uint8_t> bytes;
  std::string_view extension_hint;
};

// The format of the input from its leading bytes, else its extension. Io error when the file
// cannot be opened or read; Media error when the format is not one we decode.
Result<ImageFormat> detect_format(const ImageInput& input);

// Opens a JPEG, PNG, GIF or WebP input for one sequential pass without decoding pixels; the
// header is checked against the decode allowance. `shrink` (1, 2, 4 or 8) asks JPEG and WebP
// for a reduced decode (others ignore it): open at 1 first so the full size gets checked.
Result<VipsImagePtr> open_lazily(const ImageInput& input, ImageFormat format, int shrink);

// `lazy` (opened at 1) opened again reduced by the largest power of two, up to 8, that keeps its
// longer side at least `min_longest_side`; formats that cannot decode reduced come back as given.
Result<VipsImagePtr> reopen_reduced(const ImageInput& input, ImageFormat format, VipsImagePtr lazy,
                                    uint32_t min_longest_side);

// Reads the whole input (BMP only) into memory, bounded by what its header says it needs.
Result<Picture> decode_bmp_input(const ImageInput& input);

// The image turned into 1..4 bands of uchar or ushort (CMYK and other colour spaces become
// RGB). Lazy: nothing is computed here.
Result<VipsImagePtr> normalise(VipsImagePtr image);

// Computes `image` (1..4 bands of uchar or ushort) into a new picture strip by strip on the
// calling thread: no worker threads of libvips', so pictures made on many threads at once do
// not each start a pool of their own, and every failure is seen.
Result<Picture> pull_on_this_thread(const VipsImagePtr& image);

AppError vips_media_error(std::string_view prefix = {});

// Resamples to exactly width x height with Lanczos3. Lazy.
Result<VipsImagePtr> resize_exact(VipsImagePtr in, uint32_t width, uint32_t height);

// Encodes 8-bit RGB as a baseline JPEG: standard tables scaled for `quality`, 4:4:4, no
// metadata. The encoder's text on failure.
std::expected<std::string, std::string> jpeg_buffer(VipsImage* ready, int quality);

}  // namespace qv::media::detail
