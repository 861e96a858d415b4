/*
 * Builds pictures in memory from pixel functions and turns them into encoded bytes, files or data
 * URLs. Encoding picks a libvips saver by format, and one helper copies the saver's buffer and
 * frees it. BMP files and header-only PNGs are put together byte by byte instead, the PNG with its
 * own big-endian and CRC helpers. A refused build or save is reported as a test failure and yields
 * an empty picture or string.
 */
#include "common/pictures.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <cstring>

#include "common/scratch_dir.h"
#include "support/base64.h"

namespace qv::test {
namespace {

// The CRC-32 that PNG chunks carry, worked out bit by bit: it starts from all ones and ends with
// the complement, so empty data gives 0.
std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial is
    // applied only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const std::string& type, const std::string& body) {
  // The length counts the body alone, while the checksum covers type and body: IEND has length 0
  // but still a CRC over its four letters.
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out += type;
  out += body;
  put_be32(out, crc32(type + body));
}

// Takes the buffer a libvips saver returned.
std::string take_buffer(int rc, void* buf, std::size_t len) {
  EXPECT_EQ(rc, 0) << media::take_vips_error();
  std::string out = rc == 0 ? std::string(static_cast<const char*>(buf), len) : std::string();
  // The bytes are copied by now, and g_free accepts the null left by a failed save.
  g_free(buf);
  return out;
}

}  // namespace

media::Picture make_picture(std::uint32_t width, std::uint32_t height, int bands, int bits,
                            const PixelFn& fn) {
  auto p = media::Picture::build(width, height, bands, bits, [&](uint8_t* px, size_t row_bytes) {
    for (std::uint32_t y = 0; y < height; ++y) {
      uint8_t* row = px + y * row_bytes;
      for (std::uint32_t x = 0; x < width; ++x) {
        for (int c = 0; c < bands; ++c) {
          const std::uint32_t v = fn(x, y, c);
          if (bits == 8) {
            *row++ = static_cast<uint8_t>(v);
          } else {
            // Only the low 16 bits are kept, in the machine's byte order: 65537 is stored as 1.
            const auto s = static_cast<std::uint16_t>(v);
            std::memcpy(row, &s, 2);
            row += 2;
          }
        }
      }
    }
  });
  EXPECT_TRUE(p.has_value()) << (p ? "" : format_app_error(p.error()));
  return p ? *p : media::Picture{};
}

media::Picture solid(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g,
                     std::uint8_t b) {
  return make_picture(width, height, 3, 8,
                      [&](std::uint32_t, std::uint32_t, int c) -> std::uint32_t {
                        return c == 0 ? r : c == 1 ? g : b;
                      });
}

media::Picture photo(std::uint32_t width, std::uint32_t height, int seed) {
  auto made = media::Picture::build(width, height, 3, 8, [&](uint8_t* px, size_t row_bytes) {
    const double s = 1.0 + seed * 0.37;
    for (std::uint32_t y = 0; y < height; ++y) {
      uint8_t* row = px + y * row_bytes;
      const double v = (y + 0.5) / height;
      for (std::uint32_t x = 0; x < width; ++x) {
        // Sampling at pixel centres keeps the pattern in place at other sizes: width 2 gives u =
        // 0.25 and 0.75, width 4 gives 0.125, 0.375, 0.625 and 0.875.
        const double u = (x + 0.5) / width;
        const double r = 0.5 + 0.5 * std::sin(6.0 * s * u + 2.0 * v + seed);
        const double g = 0.5 + 0.5 * std::cos(5.0 * v * s - 3.0 * u * u);
        const double b = 0.5 + 0.5 * std::sin(9.0 * (u - v) * s + seed * 1.3);
        row[3 * x] = static_cast<uint8_t>(r * 255.0);
        row[3 * x + 1] = static_cast<uint8_t>(g * 255.0);
        row[3 * x + 2] = static_cast<uint8_t>(b * 255.0);
      }
    }
  });
  EXPECT_TRUE(made) << (made ? "" : format_app_error(made.error()));
  return made ? *made : media::Picture();
}

std::string encode_picture(const media::Picture& picture, ImageFormat format) {
  media::ensure_vips();
  VipsImage* img = picture.vips();
  void* buf = nullptr;
  std::size_t len = 0;
  // Stays -1 for a format that no case handles, which take_buffer then reports as a failure.
  int rc = -1;
  switch (format) {
    case ImageFormat::Png:
      rc = vips_pngsave_buffer(img, &buf, &len, "bitdepth", picture.bits(), nullptr);
      break;
    case ImageFormat::Jpeg:
      rc = vips_jpegsave_buffer(img, &buf, &len, "Q", 95, nullptr);
      break;
    case ImageFormat::Webp:
      rc = vips_webpsave_buffer(img, &buf, &len, "Q", 95, nullptr);
      break;
    case ImageFormat::Gif:
      rc = vips_gifsave_buffer(img, &buf, &len, nullptr);
      break;
    case ImageFormat::Tiff:
      rc = vips_tiffsave_buffer(img, &buf, &len, nullptr);
      break;
  }
  return take_buffer(rc, buf, len);
}

void save_picture(const media::Picture& picture, const std::filesystem::path& path,
                  ImageFormat format) {
  write_file(path, encode_picture(picture, format));
}

std::string photo_bytes(std::uint32_t width, std::uint32_t height, int seed, ImageFormat format) {
  return encode_picture(photo(width, height, seed), format);
}

std::filesystem::path write_photo(const std::filesystem::path& path, std::uint32_t width,
                                  std::uint32_t height, int seed, ImageFormat format) {
  save_picture(photo(width, height, seed), path, format);
  return path;
}

std::string black_png(std::uint32_t width, std::uint32_t height) {
  media::ensure_vips();
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, static_cast<int>(width), static_cast<int>(height), nullptr), 0);
  void* buf = nullptr;
  std::size_t len = 0;
  const int rc = vips_pngsave_buffer(black, &buf, &len, "bitdepth", 1, nullptr);
  g_object_unref(black);
  return take_buffer(rc, buf, len);
}

std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // The explicit length keeps the zero bytes; a plain literal would end at the first one and leave
  // IHDR short of its 13 bytes.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IEND", "");
  return out;
}

std::vector<std::uint8_t> bmp24(std::uint32_t width, std::uint32_t height, const PixelFn& fn) {
  // BMP rows are padded to a multiple of four bytes: width 3 needs 9 and takes 12, so with height
  // 2 the file has 54 + 24 = 78 bytes.
  const std::uint32_t stride = (width * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + stride * height;
  std::vector<std::uint8_t> b(size, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  // Pixels start after the 14-byte file header and the 40-byte info header.
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  b[26] = 1;
  b[28] = 24;
  for (std::uint32_t y = 0; y < height; ++y) {
    // The bottom row is stored first: with height 2, y = 0 goes to the second stored row.
    std::uint8_t* row = &b[54 + std::size_t{stride} * (height - 1 - y)];
    for (std::uint32_t x = 0; x < width; ++x) {
      // BMP orders a pixel blue, green, red, so channel 2 comes first.
      row[x * 3] = static_cast<std::uint8_t>(fn(x, y, 2));
      row[x * 3 + 1] = static_cast<std::uint8_t>(fn(x, y, 1));
      row[x * 3 + 2] = static_cast<std::uint8_t>(fn(x, y, 0));
    }
  }
  return b;
}

std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + b64::encode(bytes);
}

}  // namespace qv::test
