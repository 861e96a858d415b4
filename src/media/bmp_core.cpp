/*
 * Parses the headers of a Windows bitmap and converts its stored rows to 8-bit RGB or RGBA.
 * read_layout comes first: it checks the headers, masks and palette against the buffer and fills a
 * Layout with the offsets, row stride and channels. decode_rows then relies on those checks, so it
 * must get the same file's bytes. Both return an empty string on success and the error text
 * otherwise.
 */
#include "media/bmp_core.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

namespace qv::media::bmp {
namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kCompressionRgb = 0;
constexpr uint32_t kCompressionBitfields = 3;
constexpr uint32_t kCompressionAlphaBitfields = 6;

std::string bmp_error(std::string_view what) { return fmt::format("BMP: {}", what); }

// Little-endian read without a bounds check: the caller must have made sure that at + 1 lies
// inside `b`.
uint16_t u16_at(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before the shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t u32_at(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

// A mask must be one unbroken run of bits. 0x03E0 gives shift 5 and max 31, and 31 & 32 is 0;
// 0x0500 gives max 5, and 5 & 6 is 4, so it is refused. A zero mask is valid and stands for an
// absent channel.
std::optional<Channel> Channel::from_mask(uint32_t mask) {
  Channel c;
  c.mask = mask;
  if (mask == 0) return c;
  c.shift = std::countr_zero(mask);
  c.max = mask >> c.shift;
  if ((c.max & (c.max + 1)) != 0) return std::nullopt;
  return c;
}

uint8_t Channel::read(uint32_t pixel) const {
  if (max == 0) return 0;
  const uint64_t v = (pixel & mask) >> shift;
  // Scales to 0..255 with rounding: 16 of 31 gives (4080 + 15) / 31 = 132. The 64-bit product
  // leaves room for a mask of up to 32 bits.
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// `out` is assigned only on success; after an error it keeps its earlier value.
std::string read_layout(std::span<const uint8_t> b, Layout& out) {
  // 18 bytes cover the pixel offset at 10 and the header size at 14, both read before the header's
  // own length is known.
  if (b.size() < kFileHeaderSize + 4 || b[0] != 'B' || b[1] != 'M') {
    return bmp_error("not a bitmap file");
  }
  Layout h;
  h.pixel_offset = u32_at(b, 10);
  h.header_size = u32_at(b, 14);
  // Added in 64 bits, so a huge header size cannot wrap to a small end.
  const uint64_t info_end = uint64_t{kFileHeaderSize} + h.header_size;
  int64_t raw_height = 0;
  uint32_t colours_used = 0;
  // The 12-byte header has unsigned 16-bit sizes, hence no top-down form, and palette entries of
  // three bytes.
  if (h.header_size == 12) {
    if (b.size() < info_end) return bmp_error("truncated header");
    h.width = u16_at(b, 18);
    raw_height = u16_at(b, 20);
    h.bpp = u16_at(b, 24);
    h.palette_entry = 3;
  } else if (h.header_size >= 40 && h.header_size <= 4096) {
    // With at least 40 header bytes present, every fixed field read below, up to the colour count
    // at 46, is in the buffer.
    if (b.size() < info_end) return bmp_error("truncated header");
    const int32_t w = static_cast<int32_t>(u32_at(b, 18));
    if (w <= 0) return bmp_error("invalid width");
    h.width = static_cast<uint32_t>(w);
    raw_height = static_cast<int32_t>(u32_at(b, 22));
    h.bpp = u16_at(b, 28);
    h.compression = u32_at(b, 30);
    colours_used = u32_at(b, 46);
  } else {
    return bmp_error(fmt::format("unsupported header size {}", h.header_size));
  }
  if (raw_height < 0) {
    h.top_down = true;
    raw_height = -raw_height;  // int32 minimum is safe in 64 bits
  }
  if (h.width == 0 || raw_height == 0) return bmp_error("empty picture");
  if (raw_height > int64_t{UINT32_MAX}) return bmp_error("invalid height");
  h.height = static_cast<uint32_t>(raw_height);

  uint64_t after_info = info_end;
  switch (h.compression) {
    case kCompressionRgb:
      if (h.bpp == 16) {
        // Five bits per channel; the top bit is ignored. These constant masks are unbroken runs,
        // so from_mask always has a value to dereference.
        h.red = *Channel::from_mask(0x7C00);
        h.green = *Channel::from_mask(0x03E0);
        h.blue = *Channel::from_mask(0x001F);
      } else if (h.bpp == 32) {
        // The fourth byte of plain 32-bit pixels is unused, not alpha.
        h.red = *Channel::from_mask(0x00FF0000);
        h.green = *Channel::from_mask(0x0000FF00);
        h.blue = *Channel::from_mask(0x000000FF);
      } else if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 24) {
        return bmp_error(fmt::format("unsupported bit depth {}", h.bpp));
      }
      break;
    case kCompressionBitfields:
    case kCompressionAlphaBitfields: {
      if (h.bpp != 16 && h.bpp != 32) return bmp_error("bit fields need 16 or 32 bits");
      const bool with_alpha = h.compression == kCompressionAlphaBitfields;
      uint64_t masks_at = 0;
      // The masks start at byte 54 either way: right after a 40-byte header, or inside a longer
      // one.
      if (h.header_size == 40) {
        masks_at = info_end;
        after_info = info_end + (with_alpha ? 16 : 12);
      } else if (h.header_size >= 52) {
        masks_at = kFileHeaderSize + 40;
      } else {
        return bmp_error("bit fields without masks");
      }
      // A header of 56 bytes or more has room for a fourth mask; shorter ones have it only with
      // the alpha variant of the compression.
      const bool alpha_present = with_alpha || h.header_size >= 56;
      if (b.size() < masks_at + (alpha_present ? 16 : 12)) {
        return bmp_error("truncated masks");
      }
      auto r = Channel::from_mask(u32_at(b, masks_at));
      auto g = Channel::from_mask(u32_at(b, masks_at + 4));
      auto bl = Channel::from_mask(u32_at(b, masks_at + 8));
      auto a = Channel::from_mask(alpha_present ? u32_at(b, masks_at + 12) : 0);
      if (!r || !g || !bl || !a) return bmp_error("invalid bit masks");
      h.red = *r;
      h.green = *g;
      h.blue = *bl;
      h.alpha = *a;
      // An alpha mask of zero means no alpha, and the picture gets three bands.
      h.has_alpha = h.alpha.mask != 0;
      break;
    }
    default:
      return bmp_error(fmt::format("unsupported compression {}", h.compression));
  }
  h.bands = h.has_alpha ? 4 : 3;

  if (h.bpp <= 8) {
    const uint32_t full = 1u << h.bpp;
    // Zero means a full palette, and a larger count is cut to what the depth can index: 16 entries
    // at 4 bits.
    h.palette_count = colours_used == 0 || colours_used > full ? full : colours_used;
    h.palette_offset = after_info;
    if (b.size() < h.palette_offset + uint64_t{h.palette_count} * h.palette_entry) {
      return bmp_error("truncated palette");
    }
  }

  if (!within_decode_allowance(h.width, h.height, static_cast<uint64_t>(h.bands), 1)) {
    return fmt::format("image too large to decode: {}x{}", h.width, h.height);
  }
  // Rows are padded to four bytes: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 * 4 = 12 bytes.
  // The last row's padding counts towards required_bytes too.
  h.stride = (uint64_t{h.width} * h.bpp + 31) / 32 * 4;
  h.required_bytes = uint64_t{h.pixel_offset} + h.stride * h.height;
  if (h.pixel_offset < kFileHeaderSize) return bmp_error("invalid pixel offset");
  out = h;
  return {};
}

// `out` must hold `row_bytes` for each row, and `row_bytes` must cover width times bands.
std::string decode_rows(std::span<const uint8_t> bytes, const Layout& h, uint8_t* out,
                        size_t row_bytes) {
  if (bytes.size() < h.required_bytes) return bmp_error("truncated pixel data");
  std::vector<std::array<uint8_t, 3>> palette(h.palette_count);
  for (uint32_t i = 0; i < h.palette_count; ++i) {
    const size_t at = h.palette_offset + size_t{i} * h.palette_entry;
    palette[i] = {bytes[at + 2], bytes[at + 1], bytes[at]};  // stored blue, green, red
  }
  for (uint32_t y = 0; y < h.height; ++y) {
    // Output runs from the top down. In a bottom-up file of 3 rows, output row 0 comes from stored
    // row 2.
    const uint32_t stored_row = h.top_down ? y : h.height - 1 - y;
    const uint8_t* in = bytes.data() + h.pixel_offset + h.stride * stored_row;
    uint8_t* o = out + row_bytes * y;
    for (uint32_t x = 0; x < h.width; ++x) {
      uint8_t* px = o + size_t{x} * h.bands;
      switch (h.bpp) {
        case 1:
        case 4:
        case 8: {
          const uint32_t per_byte = 8 / h.bpp;
          const uint8_t byte = in[x / per_byte];
          // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x = 1 by
          // 0.
          const uint32_t shift = 8 - h.bpp * (x % per_byte + 1);
          const uint32_t index = (byte >> shift) & ((1u << h.bpp) - 1);
          // A file may store fewer colours than its depth can index; an index past them gives
          // black.
          const std::array<uint8_t, 3> c =
              index < palette.size() ? palette[index] : std::array<uint8_t, 3>{0, 0, 0};
          std::memcpy(px, c.data(), 3);
          break;
        }
        case 24:
          px[0] = in[x * 3 + 2];
          px[1] = in[x * 3 + 1];
          px[2] = in[x * 3];
          break;
        default: {
          const uint32_t v = h.bpp == 16 ? u16_at({in, h.stride}, size_t{x} * 2)
                                         : u32_at({in, h.stride}, size_t{x} * 4);
          px[0] = h.red.read(v);
          px[1] = h.green.read(v);
          px[2] = h.blue.read(v);
          // Without alpha a pixel has three bytes, and a fourth write would land in the next pixel
          // or past the row.
          if (h.has_alpha) px[3] = h.alpha.read(v);
          break;
        }
      }
    }
  }
  return {};
}

}  // namespace qv::media::bmp
