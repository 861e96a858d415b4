// Thumbnails: small JPEG previews of pictures and videos kept under the library's
// `thumbnails` folder. Every call blocks; run them on the blocking pool. The calls that write a
// thumbnail take the file environment its file goes through first (a library's is its
// database's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/image.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::media {

// The longest side of every thumbnail the library makes.
inline constexpr uint32_t kThumbnailMaxSide = 480;

// <thumbs_dir>/<first two characters of the id>/<id>.jpg. Creates nothing.
std::filesystem::path thumbnail_path_for_id(const std::filesystem::path& thumbs_dir,
                                            std::string_view asset_id);

struct ThumbnailSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const ThumbnailSize&, const ThumbnailSize&) = default;
};
// The size a width x height picture is written at so that it fits `max_side`; never larger
// than the picture.
ThumbnailSize thumbnail_size(uint32_t width, uint32_t height, uint32_t max_side);

// Scales `picture` to fit `max_side` (Lanczos3), drops any alpha without blending, and writes
// it to `dest` as a baseline JPEG, 8-bit RGB, quality 75, no chroma subsampling, replacing any
// existing file. Parent folders are created (Io error when that fails). Encoding and writing
// failures are Media errors "save thumb: ..."; the file is written beside `dest` and renamed
// into place, so a failure never leaves a partial JPEG at `dest`.
Result<void> save_thumbnail(files::FileEnv& env, const Picture& picture,
                            const std::filesystem::path& dest, uint32_t max_side);

// Decodes the image file at `source` (format from its leading bytes, else its extension) and
// writes its thumbnail of at most kThumbnailMaxSide to `dest`. JPEG and WebP are decoded
// reduced where that still leaves at least twice the thumbnail's size. Open/read failures are
// Io errors, decoding failures Media "decode: ...", then as save_thumbnail.
Result<void> decode_for_thumbnail(files::FileEnv& env, const std::filesystem::path& source,
                                  const std::filesystem::path& dest);

// Called once the headers are read and before any pixel is decoded, with the bytes the decoded
// picture will take; what it returns (a reservation, say) is kept with the picture.
using DecodeReserve = std::function<std::shared_ptr<void>(uint64_t decoded_bytes)>;

// A picture decoded for making its thumbnail, no larger than that needs: JPEG and WebP reduced
// on load as decode_for_thumbnail does, PNG and GIF shrunk by the same power of two (block
// averages) as their rows are read, BMP whole; with the size of the full picture.
struct ThumbnailSource {
  Picture picture;
  uint32_t full_width = 0;
  uint32_t full_height = 0;
  std::shared_ptr<void> reservation;  // from the DecodeReserve, if any
};

// Decodes the image file at `path` into a ThumbnailSource. Open/read failures are Io errors,
// decoding failures and pictures beyond the decode allowance Media errors with the decoder's
// text. `reserve`, when given, is called once before the pixels are decoded.
Result<ThumbnailSource> decode_thumbnail_source(const std::filesystem::path& path,
                                                const DecodeReserve& reserve = {});

// The thumbnail of `source` (at most kThumbnailMaxSide, sized from the full picture) as the
// JPEG bytes save_thumbnail would write. Failures are Media "save thumb: ...".
Result<std::string> encode_thumbnail(const ThumbnailSource& source);
// Writes encoded thumbnail bytes to `dest` as save_thumbnail writes its file: parents created
// (Io error), written beside and renamed into place (Media "save thumb: ..." on failure).
Result<void> write_thumbnail(files::FileEnv& env, std::string_view jpeg,
                             const std::filesystem::path& dest);

// Repacks a top-down 32-bit bitmap (blue, green, red, unused) as tightly packed RGB triples;
// trailing bytes that do not fill a pixel are ignored.
std::vector<uint8_t> shell_thumbnail_pixels(std::span<const uint8_t> bgrx);

}  // namespace qv::media
