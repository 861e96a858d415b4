/*
 * Produces picture bytes in memory for tests, either through the libvips encoders or by writing
 * PNG chunks by hand. The encoder paths start libvips first and end in take_buffer, which checks
 * the result and takes over the buffer. The hand-written path builds each chunk with its length
 * and checksum, so a reader can accept the header even though no pixels follow.
 */
#include "pictures.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>

#include "media/image.h"
#include "support/base64.h"

namespace qv::commands::testing {
namespace {

std::string take_buffer(int rc, void* buf, size_t len) {
  EXPECT_EQ(rc, 0) << media::take_vips_error();
  std::string out(static_cast<const char*>(buf), len);
  // libvips allocates the buffer through GLib, so it is released with g_free once the bytes are
  // copied.
  g_free(buf);
  return out;
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // Subtracting the low bit from 0 gives a mask of all ones or all zeros, so the polynomial is
    // applied only when a 1 is shifted out.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put_be32(std::string& out, std::uint32_t v) {
  // PNG integers are big-endian: 640 is written as 00 00 02 80.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const std::string& type, const std::string& body) {
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  out += type;
  out += body;
  // The checksum covers the type and the body but not the length.
  put_be32(out, crc32(type + body));
}

}  // namespace

std::string picture_bytes(std::uint32_t width, std::uint32_t height, int seed, Encoding encoding) {
  media::ensure_vips();
  auto pic = media::Picture::build(width, height, 3, 8, [&](uint8_t* px, size_t row_bytes) {
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        // Rows are addressed by row_bytes, which need not equal 3 * width.
        uint8_t* p = px + y * row_bytes + 3 * x;
        // The sine stays within 127 ± 120, that is 7 to 247, so the cast to a byte never wraps.
        p[0] = static_cast<uint8_t>(127 + 120 * std::sin(0.05 * x + seed));
        p[1] = static_cast<uint8_t>(127 + 120 * std::cos(0.07 * y - seed));
        p[2] = static_cast<uint8_t>((x * 7 + y * 3 + seed * 40) & 0xFF);
      }
    }
  });
  EXPECT_TRUE(pic);
  void* buf = nullptr;
  size_t len = 0;
  VipsImage* img = pic->vips();
  // Stays -1 if no case matches, so take_buffer reports a failure.
  int rc = -1;
  switch (encoding) {
    case Encoding::Png:
      rc = vips_pngsave_buffer(img, &buf, &len, nullptr);
      break;
    case Encoding::Jpeg:
      rc = vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
      break;
    case Encoding::Gif:
      rc = vips_gifsave_buffer(img, &buf, &len, nullptr);
      break;
    case Encoding::Webp:
      rc = vips_webpsave_buffer(img, &buf, &len, nullptr);
      break;
    case Encoding::Tiff:
      rc = vips_tiffsave_buffer(img, &buf, &len, nullptr);
      break;
  }
  return take_buffer(rc, buf, len);
}

std::string black_png(std::uint32_t width, std::uint32_t height) {
  media::ensure_vips();
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, static_cast<int>(width), static_cast<int>(height), nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  const int rc = vips_pngsave_buffer(black, &buf, &len, "bitdepth", 1, nullptr);
  g_object_unref(black);
  return take_buffer(rc, buf, len);
}

std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // The explicit length keeps the zero bytes, at which a plain literal would end. With the two
  // sizes the body has the 13 bytes IHDR requires.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IEND", "");
  return out;
}

std::string data_url(const std::string& mime, const std::string& bytes) {
  return "data:" + mime + ";base64," + b64::encode(bytes);
}

}  // namespace qv::commands::testing
