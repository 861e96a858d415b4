/*
 * Converts pictures between 8-bit RGBA pixels in memory and PNG or BMP bytes, without touching a
 * file. Both decoders learn the size from the header and hold it against a byte budget before the
 * pixel buffer is allocated. libpng moves its data through small callbacks, and its errors arrive
 * by longjmp at the setjmp of the running encoder or decoder, which frees the libpng structs and
 * returns the message as text. The BMP writer puts a file header before the DIB form, while the
 * BMP reader corrects a copy of the header and leaves layout and rows to media::bmp.
 */
#include "core/screenshot/image_codecs.h"

#include <fmt/format.h>
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "media/bmp_core.h"
#include "support/base64.h"

namespace qv::core::screenshot {
namespace {

constexpr std::size_t kDibV5Size = 124;
constexpr std::size_t kFileHeaderSize = 14;

// libpng reports through callbacks and longjmp; the message is kept for the caller.
struct PngErrors {
  std::jmp_buf jump;
  std::string message;
};

// libpng requires that an error handler does not return, hence the jump. The text is stored first
// because the setjmp branch builds its result from it. `errors` lives in the frame that called
// setjmp, so it still exists when the jump lands.
void on_png_error(png_structp png, png_const_charp text) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  errors->message = text ? text : "PNG error";
  std::longjmp(errors->jump, 1);
}
// Warnings are dropped. Passing no handler would make libpng print them to stderr.
void on_png_warning(png_structp, png_const_charp) {}

struct ReadCursor {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

// `at` never passes the end, so the subtraction cannot wrap. With 10 bytes and `at` at 8, a
// request for 4 finds 2 left and fails before anything is copied.
void read_from_span(png_structp png, png_bytep out, png_size_t length) {
  auto* c = static_cast<ReadCursor*>(png_get_io_ptr(png));
  if (c->bytes.size() - c->at < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, c->bytes.data() + c->at, length);
  c->at += length;
}

void write_to_string(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))
      ->append(reinterpret_cast<const char*>(data), length);
}

// Little-endian, written over bytes that must already exist: `out` is sized beforehand and does
// not grow here. The value 32 becomes 20 00.
void put_u16(std::string& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xFF);
  out[at + 1] = static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Does no bounds check, so the caller must know that `at + 3` is inside. The casts come before the
// shifts because a byte would otherwise be promoted to int, and a shift by 24 could reach its sign
// bit.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
void set_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

// The product is formed in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and match an empty
// buffer. The row pointers of encode_rgba_png rely on this exact match.
bool rgba_size_ok(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == std::uint64_t{image.width} * image.height * 4;
}

}  // namespace

TextResult<std::string> encode_rgba_png(const RgbaImage& image) {
  if (!rgba_size_ok(image)) return std::unexpected(std::string("PNG: invalid image size"));
  PngErrors errors;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, on_png_error, on_png_warning);
  if (!png) return std::unexpected(std::string("PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  std::string out;
  std::vector<png_bytep> rows(image.height);
  // `out` and `rows` are built before this point, so a longjmp back here skips no destructor. Keep
  // objects that own memory out of the code between here and the last libpng call.
  if (setjmp(errors.jump)) {
    png_destroy_write_struct(&png, &info);
    return std::unexpected("PNG: " + errors.message);
  }
  // Tested only now because png_error jumps to the setjmp above, which has to be armed first.
  if (!info) png_error(png, "out of memory");
  png_set_write_fn(png, &out, write_to_string, nullptr);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screens are large and mostly flat: the fastest deflate with the Sub filter keeps a 4K
  // monitor well under the time a capture may take, at a modest size.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  // A starting guess of a quarter of the raw size, to save regrowth: 1920 x 1080 reserves
  // 2,073,600 bytes. A larger PNG still makes the string grow.
  out.reserve(image.pixels.size() / 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // libpng's row type is not const, though writing only reads the rows.
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  }
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The layout is fixed: 8 signature bytes, 4 of chunk length, "IHDR", then width at 16 and height
// at 20, so 24 bytes are enough. Numbers are big-endian: 00 00 07 80 is 1920. Zero sizes and
// checksums are not examined here.
TextResult<std::pair<std::uint32_t, std::uint32_t>> png_size(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0 ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0) {
    return std::unexpected(std::string("PNG: not a PNG file"));
  }
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
  };
  return std::pair{be32(16), be32(20)};
}

TextResult<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> bytes, std::uint64_t budget) {
  // The announced size is checked before libpng allocates anything for the picture.
  auto size = png_size(bytes);
  if (!size) return std::unexpected(size.error());
  // A picture of 10240 x 10240 needs 419,430,400 bytes, exactly the default budget, and still
  // passes because only more than the budget is refused.
  const std::uint64_t need = std::uint64_t{size->first} * size->second * 4;
  if (need > budget) {
    return std::unexpected(fmt::format("PNG: {} x {} pixels need {} bytes, over the {} byte budget",
                                       size->first, size->second, need, budget));
  }
  PngErrors errors;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, on_png_error, on_png_warning);
  if (!png) return std::unexpected(std::string("PNG: out of memory"));
  png_infop info = png_create_info_struct(png);
  ReadCursor cursor{bytes};
  RgbaImage image;
  std::vector<png_bytep> rows;
  if (setjmp(errors.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected("PNG: " + errors.message);
  }
  if (!info) png_error(png, "out of memory");
  png_set_read_fn(png, &cursor, read_from_span);
  // What is left of the budget bounds a single ancillary chunk (text, profiles) as well.
  png_set_chunk_malloc_max(
      png, static_cast<png_alloc_size_t>(std::min<std::uint64_t>(budget - need, 64u << 20)));
  // libpng's own default limit of 1,000,000 per side would refuse long narrow pictures that fit
  // the budget, so it is raised to the largest side PNG allows.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  // These steps bring every colour type to four 8-bit channels: palettes, low-depth grey and
  // transparency chunks are expanded, 16-bit samples cut to 8, grey spread to RGB, and 0xFF added
  // where there is no alpha. They belong after png_read_info and before png_read_update_info,
  // which fixes the resulting row layout.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  image.width = png_get_image_width(png, info);
  image.height = png_get_image_height(png, info);
  // The row pointers below are spaced width x 4 apart. A longer row from libpng would run into the
  // next one, and past the buffer at the last.
  if (png_get_rowbytes(png, info) != std::size_t{image.width} * 4) {
    png_error(png, "unexpected row layout");
  }
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  rows.resize(image.height);
  // The pointers lead into `image.pixels`, which must not be resized until reading has ended.
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = image.pixels.data() + std::size_t{y} * image.width * 4;
  }
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so a file cut off after its pixels is refused as well.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

// The limit counts characters of the whole URL. Base64 spends 4 characters on 3 bytes, so the
// longest URL accepted carries about 67.5 MiB of PNG.
TextResult<RgbaImage> decode_png_data_url(std::string_view data) {
  if (data.size() > kMaxDataUrlBytes) return std::unexpected(std::string("截图超过大小限制"));
  if (data.size() < kPngDataUrlPrefix.size() || !data.starts_with(kPngDataUrlPrefix)) {
    return std::unexpected(std::string("截图必须是 PNG"));
  }
  auto bytes = b64::decode(data.substr(kPngDataUrlPrefix.size()));
  if (!bytes) return std::unexpected(bytes.error());
  return decode_png_rgba(*bytes);
}

// The loop trusts width and height, so `pixels` must hold width x height x 4 bytes. The buffer
// starts zeroed, which leaves every header field not set below at 0.
std::string encode_dibv5(const RgbaImage& image) {
  const std::size_t row = std::size_t{image.width} * 4;
  std::string out(kDibV5Size + row * image.height, '\0');
  put_u32(out, 0, kDibV5Size);
  put_u32(out, 4, image.width);
  put_u32(out, 8, image.height);  // positive: bottom-up
  put_u16(out, 12, 1);
  put_u16(out, 14, 32);
  put_u32(out, 16, 3);  // BI_BITFIELDS
  put_u32(out, 20, static_cast<std::uint32_t>(row * image.height));
  // Masks for red, green, blue and alpha. Read as a little-endian number, red at 0x00FF0000 is the
  // third byte, so a pixel lies as B, G, R, A, the order the loop writes.
  put_u32(out, 40, 0x00FF0000);
  put_u32(out, 44, 0x0000FF00);
  put_u32(out, 48, 0x000000FF);
  put_u32(out, 52, 0xFF000000);
  std::memcpy(out.data() + 56, "BGRs", 4);  // LCS_sRGB as it lies in the file
  put_u32(out, 108, 4);                     // LCS_GM_IMAGES
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Turns the picture upside down for the bottom-up format: with 3 rows, output row 0 comes from
    // source row 2.
    const std::uint8_t* src = image.pixels.data() + std::size_t{image.height - 1 - y} * row;
    char* dst = out.data() + kDibV5Size + std::size_t{y} * row;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      dst[4 * x] = static_cast<char>(src[4 * x + 2]);
      dst[4 * x + 1] = static_cast<char>(src[4 * x + 1]);
      dst[4 * x + 2] = static_cast<char>(src[4 * x]);
      dst[4 * x + 3] = static_cast<char>(src[4 * x + 3]);
    }
  }
  return out;
}

std::string encode_bmp_file(const RgbaImage& image) {
  std::string dib = encode_dibv5(image);
  std::string out(kFileHeaderSize, '\0');
  out[0] = 'B';
  out[1] = 'M';
  put_u32(out, 2, static_cast<std::uint32_t>(kFileHeaderSize + dib.size()));
  // Pixels begin at 14 + 124 = 138, since the masks are inside the header and no colour table
  // follows.
  put_u32(out, 10, static_cast<std::uint32_t>(kFileHeaderSize + kDibV5Size));
  out += dib;
  return out;
}

TextResult<RgbaImage> decode_clipboard_bmp(std::span<const std::uint8_t> bmp,
                                           std::uint64_t budget) {
  constexpr std::size_t kInfoV1 = 40;
  if (bmp.size() < kFileHeaderSize + kInfoV1 || bmp[0] != 'B' || bmp[1] != 'M') {
    return std::unexpected(std::string("BMP: not a bitmap"));
  }
  // A copy, because the input is read-only and the header may be changed before media::bmp sees
  // it.
  std::vector<std::uint8_t> bytes(bmp.begin(), bmp.end());
  const std::size_t info = kFileHeaderSize;
  const std::uint32_t header_size = u32_at(bmp, info);
  const auto bit_count = static_cast<std::uint16_t>(bmp[info + 14] | (bmp[info + 15] << 8));
  const std::uint32_t compression = u32_at(bmp, info + 16);
  // Bitmaps from browsers and Windows programs say "plain RGB" and still carry alpha.
  if (header_size >= 56 && bmp.size() >= info + 56 && bit_count == 32 && compression == 0 &&
      u32_at(bmp, info + 52) == 0xFF000000) {
    // 3 is BI_BITFIELDS, which makes the masks count. Colour masks are filled in only when all
    // three are zero; any that were set stay as they are.
    set_u32(bytes, info + 16, 3);
    if (u32_at(bmp, info + 40) == 0 && u32_at(bmp, info + 44) == 0 && u32_at(bmp, info + 48) == 0) {
      set_u32(bytes, info + 40, 0x00FF0000);
      set_u32(bytes, info + 44, 0x0000FF00);
      set_u32(bytes, info + 48, 0x000000FF);
    }
  }
  media::bmp::Layout layout;
  if (auto e = media::bmp::read_layout(bytes, layout); !e.empty()) return std::unexpected(e);
  const std::uint64_t need = std::uint64_t{layout.width} * layout.height * 4;
  if (need > budget) {
    return std::unexpected(fmt::format("BMP: {} x {} pixels need {} bytes, over the {} byte budget",
                                       layout.width, layout.height, need, budget));
  }
  if (layout.required_bytes > bytes.size()) {
    return std::unexpected(std::string("BMP: pixel data shorter than the header says"));
  }
  // Decoded rows are packed without padding, `bands` bytes per pixel.
  const std::size_t row = std::size_t{layout.width} * layout.bands;
  std::vector<std::uint8_t> decoded(row * layout.height);
  if (auto e = media::bmp::decode_rows(bytes, layout, decoded.data(), row); !e.empty()) {
    return std::unexpected(e);
  }
  RgbaImage image{layout.width, layout.height, {}};
  if (layout.bands == 4) {
    image.pixels = std::move(decoded);
    return image;
  }
  image.pixels.resize(std::size_t{layout.width} * layout.height * 4);
  // Spreads three bytes to four and makes the pixel opaque: pixel 2 moves from bytes 6–8 to bytes
  // 8–10, and byte 11 becomes 0xFF.
  for (std::size_t i = 0, n = std::size_t{layout.width} * layout.height; i < n; ++i) {
    std::memcpy(&image.pixels[4 * i], &decoded[3 * i], 3);
    image.pixels[4 * i + 3] = 0xFF;
  }
  return image;
}

}  // namespace qv::core::screenshot
