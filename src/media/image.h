// Decoded pictures and the one way pictures from files or bytes are decoded.
//
// Every picture comes from outside (imports, the browser extension, drops), so decoding is
// bounded: at most kMaxDecodeSide pixels a side and kMaxDecodedBytes of decoded pixels. The
// bound is checked from the header, before any pixel is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "media/decode_limits.h"
#include "media/image_header.h"
#include "support/app_error.h"

// libvips' image type (a GObject); kept opaque here.
struct _VipsImage;

namespace qv::media {

// Loads and starts libvips once per process (thread-safe, idempotent) and locks it down:
// untrusted loaders are blocked and the operation cache is off, so a file rewritten under the
// same name is never served from a stale cache entry. False when libvips could not be loaded
// (logged); nothing may call into it then.
bool ensure_vips();

// What a picture operation answers when libvips could not be loaded.
inline constexpr char kVipsMissing[] = "图片库 libvips 无法加载";

// A decoded picture held in memory: 1 (grey), 2 (grey + alpha), 3 (RGB) or 4 (RGBA)
// interleaved samples of 8 or 16 bits (native byte order). Immutable and cheap to copy:
// copies share the pixels. A default-constructed picture has no pixels (0 x 0).
class Picture {
 public:
  Picture() = default;

  // Copies `bytes` (rows top to bottom, no padding) into a new picture. Fails with a Media
  // error when the sizes do not fit the byte count, bands is not 1..4 or bits not 8/16, or
  // the picture exceeds the decode allowance. A zero width or height gives an empty picture.
  static Result<Picture> from_pixels(uint32_t width, uint32_t height, int bands, int bits,
                                     std::span<const uint8_t> bytes);
  // A new picture whose pixels `fill` writes (rows top to bottom, `row_bytes` apart). Fails
  // like from_pixels on bad shapes or sizes beyond the decode allowance.
  static Result<Picture> build(uint32_t width, uint32_t height, int bands, int bits,
                               const std::function<void(uint8_t* pixels, size_t row_bytes)>& fill);
  // Takes ownership of one reference to `image`, which must be uchar or ushort with 1..4
  // bands; it is brought into memory if it is not there yet. Null, or an image that fails to
  // come into memory, gives an empty picture.
  static Picture adopt(_VipsImage* image);

  bool empty() const { return image_ == nullptr; }
  uint32_t width() const;
  uint32_t height() const;
  int bands() const;
  int bits() const;  // 8 or 16
  bool has_alpha() const { return bands() == 2 || bands() == 4; }
  bool is_grey() const { return bands() <= 2; }
  // Largest sample value: 255 or 65535.
  uint32_t channel_max() const { return bits() == 16 ? 65535u : 255u; }

  // Raw sample `channel` (0-based) of pixel (x, y); coordinates must be inside the picture.
  uint32_t sample(uint32_t x, uint32_t y, int channel) const;
  // The pixel as 8-bit red, green, blue: grey is repeated, alpha dropped, 16-bit samples
  // rounded to the nearest 8-bit value.
  struct Rgb8 {
    uint8_t r, g, b;
    friend bool operator==(const Rgb8&, const Rgb8&) = default;
  };
  Rgb8 rgb8(uint32_t x, uint32_t y) const;

  // The underlying libvips image (borrowed; null when empty).
  _VipsImage* vips() const { return image_.get(); }

 private:
  explicit Picture(std::shared_ptr<_VipsImage> image);
  const uint8_t* row(uint32_t y) const;
  std::shared_ptr<_VipsImage> image_;
  const uint8_t* data_ = nullptr;
  size_t row_bytes_ = 0;
};

enum class ImageFormat { Unknown, Jpeg, Png, Gif, Webp, Bmp, Other };

// The format the leading bytes announce: one of the five supported ones, Other for a known
// image container we do not decode (TIFF, HEIF, ...), Unknown otherwise.
ImageFormat sniff_image_format(std::span<const uint8_t> head);
// The format a file extension (without dot, any case) names, Unknown if none.
ImageFormat image_format_from_extension(std::string_view ext);

// Refuses sizes beyond the decode allowance with a Media error naming the size.
Result<void> check_decode_allowance(uint64_t width, uint64_t height, int bands,
                                    int bytes_per_sample);

// Decodes a JPEG, PNG, WebP, GIF (first frame) or BMP file. The format comes from the leading
// bytes, else from the extension. Open/read failures are Io errors; unsupported content,
// decoding failures and pictures beyond the decode allowance are Media errors carrying the
// decoder's text. CMYK and other colour spaces are turned into RGB; embedded colour profiles
// are not applied. Safe to call from any thread.
Result<Picture> decode_image_file(const std::filesystem::path& path);
// The same for bytes in memory. `extension_hint` (without dot) is used when the bytes are not
// recognised.
Result<Picture> decode_image_bytes(std::span<const uint8_t> bytes,
                                   std::string_view extension_hint = {});

// A decode allowance tighter than the library's, for pictures sent to outside judges.
struct DecodeLimits {
  uint32_t max_width = kMaxDecodeSide;
  uint32_t max_height = kMaxDecodeSide;
  uint64_t max_bytes = kMaxDecodedBytes;  // width x height x bands x bytes per sample
};

// Decodes like decode_image_bytes, refusing from the header (Media error) a picture beyond
// `limits` as well, and turns it upright by the orientation its EXIF data records (rotations
// and mirrorings).
Result<Picture> decode_upright_image(std::span<const uint8_t> bytes, const DecodeLimits& limits);
// The same within `limits`, keeping the stored orientation (EXIF is not applied).
Result<Picture> decode_image_within(std::span<const uint8_t> bytes, const DecodeLimits& limits);

// Decodes every pixel of a JPEG, PNG, WebP, GIF (first frame) or BMP held in memory once and
// drops them: proof that the bytes are readable. Returns the decoded size. JPEG, PNG, GIF and
// WebP stream through in strips, so memory stays small; BMP is decoded whole. Fails like
// decode_image_bytes, with the decode allowance checked from the header before any pixel is
// decoded.
Result<ImageDimensions> check_image_decodes(std::span<const uint8_t> bytes);

// The picture as a PNG file's bytes, with its own bands and bit depth and the encoder's default
// settings. Media error with libvips' text on failure.
Result<std::string> encode_png(const Picture& picture);

// The picture turned clockwise by 90, 180 or 270 degrees; any other value returns it unchanged.
Picture rotate_clockwise(const Picture& picture, int degrees);

// Text of the last libvips failure, without the trailing newline; clears libvips' buffer.
std::string take_vips_error();

}  // namespace qv::media
