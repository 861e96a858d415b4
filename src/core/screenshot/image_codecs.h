// The screenshot tool's pictures: 8-bit RGBA pixels in memory, PNG files, the bitmap forms the
// clipboard carries, and the PNG data URL a capture page sends. Failures are texts the pages
// show as they are.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::core::screenshot {

template <class T>
using TextResult = std::expected<T, std::string>;

// w x h pixels of 4 bytes (red, green, blue, straight alpha), rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The most the PNG decoder may allocate for one picture (400 MiB).
inline constexpr std::uint64_t kDecodeBudget = 419'430'400;
// The longest data URL `screenshot_output` takes (90 MiB, prefix included).
inline constexpr std::size_t kMaxDataUrlBytes = 94'371'840;
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// A PNG file of `image` as 8-bit RGBA. Tuned for speed: screens are large and the file lives only
// in memory or on the clipboard.
TextResult<std::string> encode_rgba_png(const RgbaImage& image);

// Any PNG (every colour type and bit depth) as 8-bit RGBA. The size is read from the header and
// w x h x 4 checked against `budget` before any pixel is decoded; the error is the decoder's text.
TextResult<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png,
                                      std::uint64_t budget = kDecodeBudget);

// The region a page sends: the size limit and the exact prefix first, then strict base64, then
// the PNG decode under the budget. Texts: "截图超过大小限制", "截图必须是 PNG", the base64
// decoder's, the PNG decoder's.
TextResult<RgbaImage> decode_png_data_url(std::string_view data);

// A 124-byte BITMAPV5HEADER (bit fields, sRGB) followed by bottom-up BGRA rows.
std::string encode_dibv5(const RgbaImage& image);
// The same with the 14-byte BMP file header in front, as "image/bmp" carries it.
std::string encode_bmp_file(const RgbaImage& image);

// A bitmap read from the clipboard (a BMP file: file header, info header, pixels). A 32-bit
// BI_RGB bitmap whose alpha mask is 0xFF000000 is read as bit fields, with zero colour masks
// taken as 0x00FF0000, 0x0000FF00, 0x000000FF. The size comes from the header and is checked
// against `budget` and against the buffer before decoding.
TextResult<RgbaImage> decode_clipboard_bmp(std::span<const std::uint8_t> bmp,
                                           std::uint64_t budget = kDecodeBudget);

// The width and height a PNG file's header announces, without decoding it.
TextResult<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png);

}  // namespace qv::core::screenshot
