/*
 * Builds pictures from a per-pixel function and puts picture files on disk for the tests.
 * make_picture packs the samples its callback returns and hands them to Picture::from_pixels;
 * solid is a constant callback on top of it. From there save_as lets libvips encode the picture,
 * while bmp24 lays out BMP bytes itself and write_all stores such bytes unchanged. make_picture
 * and save_as report failures through gtest, so they belong inside a running test.
 */
#include "media/picture_files.h"

#include <vips/vips.h>

#include <cstring>
#include <fstream>
#include <random>

namespace qv::media::testing {

Picture make_picture(uint32_t width, uint32_t height, int bands, int bits, const PixelFn& fn) {
  const size_t bytes = bits / 8;
  // Widening width first makes the whole product size_t, so it does not wrap at 32 bits.
  std::vector<uint8_t> data(size_t{width} * height * bands * bytes);
  size_t i = 0;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < bands; ++c) {
        const uint32_t v = fn(x, y, c);
        if (bits == 8) {
          data[i++] = static_cast<uint8_t>(v);
        } else {
          const uint16_t s = static_cast<uint16_t>(v);
          // 16-bit samples go in host byte order; memcpy copies them without needing an aligned
          // address.
          std::memcpy(&data[i], &s, 2);
          i += 2;
        }
      }
    }
  }
  auto p = Picture::from_pixels(width, height, bands, bits, data);
  EXPECT_TRUE(p.has_value()) << (p ? "" : format_app_error(p.error()));
  // EXPECT_TRUE does not leave the function, so a refused buffer still has to return something: an
  // empty Picture.
  return p ? *p : Picture{};
}

Picture solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  return make_picture(width, height, 3, 8, [&](uint32_t, uint32_t, int c) -> uint32_t {
    return c == 0 ? r : c == 1 ? g : b;
  });
}

void save_as(const Picture& picture, const std::filesystem::path& path, SaveAs format) {
  int rc = -1;
  VipsImage* img = picture.vips();
  switch (format) {
    case SaveAs::Png:
      rc = vips_pngsave(img, path.c_str(), "bitdepth", picture.bits(), nullptr);
      break;
    case SaveAs::Jpeg:
      rc = vips_jpegsave(img, path.c_str(), "Q", 95, nullptr);
      break;
    case SaveAs::Webp:
      rc = vips_webpsave(img, path.c_str(), "Q", 95, nullptr);
      break;
    case SaveAs::Gif:
      rc = vips_gifsave(img, path.c_str(), nullptr);
      break;
  }
  // A fatal assertion only leaves this function; the calling test carries on after a failed save.
  ASSERT_EQ(rc, 0) << take_vips_error();
}

std::vector<uint8_t> bmp24(uint32_t width, uint32_t height, const PixelFn& fn) {
  // Rows are padded to a multiple of 4 bytes: width 3 needs 9 bytes and gets (9 + 3) / 4 * 4 = 12.
  const uint32_t stride = (width * 3 + 3) / 4 * 4;
  const uint32_t size = 54 + stride * height;
  std::vector<uint8_t> b(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  // Pixels begin after the 14-byte file header and the 40-byte info header.
  put32(10, 54);
  put32(14, 40);
  put32(18, width);
  put32(22, height);
  b[26] = 1;
  b[28] = 24;
  for (uint32_t y = 0; y < height; ++y) {
    // The bottom row is stored first, so y = 0 lands last. Within a pixel the order is blue,
    // green, red, hence channels 2, 1, 0 below.
    uint8_t* row = &b[54 + size_t{stride} * (height - 1 - y)];
    for (uint32_t x = 0; x < width; ++x) {
      row[x * 3] = static_cast<uint8_t>(fn(x, y, 2));
      row[x * 3 + 1] = static_cast<uint8_t>(fn(x, y, 1));
      row[x * 3 + 2] = static_cast<uint8_t>(fn(x, y, 0));
    }
  }
  return b;
}

std::vector<uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

}  // namespace qv::media::testing
