/*
 * Checks the screenshot picture codecs by encoding small generated pictures, then decoding them
 * again or reading the encoded bytes at fixed offsets. The pictures come from gradient, whose
 * bytes are known, so a round trip is judged by comparing whole pixel vectors. Refusals are
 * provoked by editing or cutting a valid encoding, or by passing a byte budget just under what the
 * picture needs. Where the order of checks matters the error text is compared, because it shows
 * which check answered first.
 */
#include "core/screenshot/image_codecs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/base64.h"

namespace qv::core::screenshot {
namespace {

// The span only borrows the string's storage. A temporary argument lives until the end of the full
// expression, which covers the decode call it is passed to, but the span must not be stored beyond
// that.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A picture whose every pixel differs, with alpha, so flips and channel swaps show.
RgbaImage gradient(std::uint32_t w, std::uint32_t h) {
  // Widening w first keeps the product out of 32-bit arithmetic.
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      // The casts keep values modulo 256. Alpha alone separates columns up to width 256, and since
      // 13 is odd, green does not repeat within 256 rows. At x = 36 red is 252 and alpha is 219.
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 13);
      p[2] = static_cast<std::uint8_t>(x + y);
      p[3] = static_cast<std::uint8_t>(255 - x);
    }
  }
  return img;
}

std::string data_url(const std::string& png) {
  return std::string(kPngDataUrlPrefix) + b64::encode(png);
}

TEST(ScreenshotCodecs, PngRoundTripKeepsEveryPixelAndAlpha) {
  auto img = gradient(37, 11);
  auto png = encode_rgba_png(img);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_png_rgba(bytes_of(*png));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 11u);
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(ScreenshotCodecs, PngOverTheBudgetIsRefusedFromItsHeader) {
  auto png = encode_rgba_png(gradient(100, 100));
  ASSERT_TRUE(png);
  // 100 x 100 x 4 = 40000 bytes: one byte less of budget refuses before decoding.
  EXPECT_TRUE(decode_png_rgba(bytes_of(*png), 40000));
  auto refused = decode_png_rgba(bytes_of(*png), 39999);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("budget"), std::string::npos);
  // A header that announces 60000 x 60000 is refused under the real budget without allocating.
  std::string huge = *png;
  const std::uint8_t side[4] = {0x00, 0x00, 0xEA, 0x60};
  // In a PNG the width sits at byte 16 and the height at byte 20, big-endian, so 0x0000EA60 reads
  // as 60000. The header's checksum is left as it was, so the budget has to answer before a
  // checksum complaint could.
  std::memcpy(huge.data() + 16, side, 4);
  std::memcpy(huge.data() + 20, side, 4);
  auto bomb = decode_png_rgba(bytes_of(huge));
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().find("budget"), std::string::npos);
}

TEST(ScreenshotCodecs, DataUrlChecksComeInTheirOrder) {
  const std::string png = *encode_rgba_png(gradient(4, 3));
  struct Case {
    std::string data;
    std::string error;  // empty: decodes
  } cases[] = {
      {data_url(png), ""},
      {"data:image/jpeg;base64," + b64::encode(png), "截图必须是 PNG"},
      {"DATA:IMAGE/PNG;BASE64," + b64::encode(png), "截图必须是 PNG"},
      {"data:image/png;base64", "截图必须是 PNG"},
      {"data:image/png;base64,iVBORw0KGgo", "Invalid input length: 11"},
      {"data:image/png;base64,iVBO\nRw0KGgo=", "Invalid symbol 10, offset 4."},
      {std::string(kPngDataUrlPrefix), "PNG: not a PNG file"},
      {data_url("not a png at all"), "PNG: not a PNG file"},
  };
  // The payloads fail at successive stages: 11 characters are not a whole number of base64 groups
  // of four, the line break is symbol 10 at offset 4 of the payload, and a bare prefix gets
  // through base64 and is refused only as a PNG.
  for (const auto& c : cases) {
    auto r = decode_png_data_url(c.data);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.data.substr(0, 40);
      EXPECT_EQ(r.error(), c.error) << c.data.substr(0, 40);
    }
  }
}

TEST(ScreenshotCodecs, SizeLimitIsCheckedBeforeAnything) {
  // Exactly the limit passes the size check (and fails later, in base64); one byte more fails
  // at once, whatever follows the prefix.
  std::string at_limit(kMaxDataUrlBytes, 'A');
  // Replaces as many characters as it writes, so the length stays exactly kMaxDataUrlBytes.
  at_limit.replace(0, kPngDataUrlPrefix.size(), kPngDataUrlPrefix);
  auto r = decode_png_data_url(at_limit);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "截图超过大小限制");
  std::string over = at_limit + "A";
  EXPECT_EQ(decode_png_data_url(over).error(), "截图超过大小限制");
}

// Reads in the host's byte order, so the expected numbers hold on a little-endian machine. The
// memcpy allows any offset without an alignment requirement.
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(ScreenshotCodecs, DibV5IsBottomUpBgraWithTheFixedHeader) {
  auto img = gradient(3, 2);
  auto dib = encode_dibv5(img);
  ASSERT_EQ(dib.size(), 124u + 3 * 2 * 4);
  EXPECT_EQ(u32(dib, 0), 124u);
  EXPECT_EQ(u32(dib, 4), 3u);
  EXPECT_EQ(u32(dib, 8), 2u);
  // Two 16-bit fields are read as one number: 1 in the low half and 32 in the high half.
  EXPECT_EQ(u32(dib, 12), 1u | (32u << 16));  // planes, bit count
  // Compression 3 is BI_BITFIELDS, which makes the colour masks at 40, 44 and 48 count.
  EXPECT_EQ(u32(dib, 16), 3u);
  EXPECT_EQ(u32(dib, 20), 24u);
  EXPECT_EQ(u32(dib, 40), 0x00FF0000u);
  EXPECT_EQ(u32(dib, 44), 0x0000FF00u);
  EXPECT_EQ(u32(dib, 48), 0x000000FFu);
  EXPECT_EQ(u32(dib, 52), 0xFF000000u);
  // The sRGB colour space tag is a 32-bit number, so its letters appear reversed in little-endian
  // storage.
  EXPECT_EQ(dib.substr(56, 4), "BGRs");
  EXPECT_EQ(u32(dib, 108), 4u);
  for (std::size_t at : {24u, 28u, 32u, 36u, 112u, 116u, 120u}) EXPECT_EQ(u32(dib, at), 0u) << at;
  // The first stored row is the picture's last row, as blue, green, red, alpha.
  const auto* last_row_first_px = &img.pixels[(1 * 3 + 0) * 4];
  // The pixel at x = 0, y = 1 is 0, 13, 1, 255 in RGBA, so 1, 13, 0, 255 is stored. Without the
  // cast, a signed char would turn 255 into -1.
  EXPECT_EQ(static_cast<std::uint8_t>(dib[124]), last_row_first_px[2]);
  EXPECT_EQ(static_cast<std::uint8_t>(dib[125]), last_row_first_px[1]);
  EXPECT_EQ(static_cast<std::uint8_t>(dib[126]), last_row_first_px[0]);
  EXPECT_EQ(static_cast<std::uint8_t>(dib[127]), last_row_first_px[3]);
  // And our own reader takes the file form back unchanged.
  auto back = decode_clipboard_bmp(bytes_of(encode_bmp_file(img)));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(ScreenshotCodecs, ClipboardBitmapWithPlainRgbAndAnAlphaMaskKeepsAlpha) {
  auto img = gradient(5, 4);
  std::string bmp = encode_bmp_file(img);
  // As browsers write it: BI_RGB, no colour masks, alpha mask set.
  const std::uint32_t zero = 0, rgb = 0;
  // The file header takes 14 bytes, and the compression field lies 16 bytes into the header after
  // it.
  std::memcpy(bmp.data() + 14 + 16, &rgb, 4);
  for (std::size_t at : {40u, 44u, 48u}) std::memcpy(bmp.data() + 14 + at, &zero, 4);
  auto back = decode_clipboard_bmp(bytes_of(bmp));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->pixels, img.pixels);
}

TEST(ScreenshotCodecs, ClipboardBitmapIsCheckedAgainstItsBufferAndTheBudget) {
  std::string bmp = encode_bmp_file(gradient(8, 8));
  EXPECT_FALSE(decode_clipboard_bmp(bytes_of(bmp.substr(0, bmp.size() - 1))));
  EXPECT_FALSE(decode_clipboard_bmp(bytes_of(bmp.substr(0, 30))));
  // The budget counts decoded pixels, not file bytes: 8 x 8 x 4 = 256, so 255 is refused and 256
  // is accepted although the file is longer.
  EXPECT_FALSE(decode_clipboard_bmp(bytes_of(bmp), 8 * 8 * 4 - 1));
  EXPECT_TRUE(decode_clipboard_bmp(bytes_of(bmp), 8 * 8 * 4));
}

}  // namespace
}  // namespace qv::core::screenshot
