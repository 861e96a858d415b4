/*
 * Checks that image files and byte buffers decode to the right size, depth and pixels, and that
 * bad or oversized input comes back as an error value. Ordinary formats are written by the test
 * helpers and read back, while BMP input is mostly put together byte by byte to reach layouts such
 * as bit fields, palettes and top-down rows. The allowance check is tried alone and then through
 * real headers that claim huge sizes. Clockwise rotation is checked last, on a picture with one
 * marked corner.
 */
#include "media/image.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/build_paths.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "media/bmp.h"
#include "media/thumbnail.h"

namespace qv::media {
namespace {

using test::ScratchDir;

// Gives neighbouring pixels and the three channels different values, so a swapped channel, row or
// column shows up. Pixel (7, 5) is 7 * 37 + 5 * 11 = 314, which is 58 modulo 256, then 138 and 218
// for the next two channels.
uint32_t pattern(uint32_t x, uint32_t y, int c) { return (x * 37 + y * 11 + c * 80) % 256; }

TEST(DecodeImage, EachFormatRoundTripsFromFileAndBytes) {
  ScratchDir dir;
  const Picture src = test::make_picture(33, 21, 3, 8, pattern);
  struct Case {
    const char* name;
    test::ImageFormat as;
    bool lossless;
  };
  for (const Case& c :
       {Case{"a.png", test::ImageFormat::Png, true}, Case{"a.webp", test::ImageFormat::Webp, false},
        Case{"a.jpg", test::ImageFormat::Jpeg, false}}) {
    SCOPED_TRACE(c.name);
    test::save_picture(src, dir / c.name, c.as);
    for (int from_bytes = 0; from_bytes < 2; ++from_bytes) {
      auto bytes = test::read_bytes(dir / c.name);
      auto pic = from_bytes ? decode_image_bytes(bytes) : decode_image_file(dir / c.name);
      ASSERT_TRUE(pic) << format_app_error(pic.error());
      EXPECT_EQ(pic->width(), 33u);
      EXPECT_EQ(pic->height(), 21u);
      EXPECT_EQ(pic->bits(), 8);
      // WebP and JPEG are saved with loss here, so only their size and depth are compared. (32,
      // 20) is the last pixel of the 33x21 picture.
      if (c.lossless) {
        EXPECT_EQ(pic->rgb8(7, 5), src.rgb8(7, 5));
        EXPECT_EQ(pic->rgb8(32, 20), src.rgb8(32, 20));
      }
    }
  }
}

TEST(DecodeImage, GifGivesItsPalettedColours) {
  ScratchDir dir;
  // Left half pure red, right half pure blue: two colours fit a GIF palette exactly, so the pixels
  // can be compared without tolerance.
  const Picture src = test::make_picture(10, 6, 3, 8, [](uint32_t x, uint32_t, int c) {
    return x < 5 ? (c == 0 ? 255u : 0u) : (c == 2 ? 255u : 0u);
  });
  test::save_picture(src, dir / "a.gif", test::ImageFormat::Gif);
  auto pic = decode_image_file(dir / "a.gif");
  ASSERT_TRUE(pic) << format_app_error(pic.error());
  EXPECT_EQ(pic->width(), 10u);
  EXPECT_EQ(pic->rgb8(1, 1), (Picture::Rgb8{255, 0, 0}));
  EXPECT_EQ(pic->rgb8(8, 4), (Picture::Rgb8{0, 0, 255}));
}

TEST(DecodeImage, SixteenBitAndGreyKeepTheirShape) {
  ScratchDir dir;
  const Picture deep = test::make_picture(
      4, 3, 3, 16, [](uint32_t x, uint32_t, int c) { return x * 20000u + c * 1000u; });
  test::save_picture(deep, dir / "deep.png", test::ImageFormat::Png);
  auto pic = decode_image_file(dir / "deep.png");
  ASSERT_TRUE(pic) << format_app_error(pic.error());
  EXPECT_EQ(pic->bits(), 16);
  // 3 * 20000 + 2 * 1000 = 62000, which would be lost if the decoder cut samples to 8 bits.
  EXPECT_EQ(pic->sample(3, 1, 2), 62000u);
  // 60000 / 257 is 233.46, so 233. Dropping the low byte instead would give 234, which is why
  // these values tell the two methods apart.
  EXPECT_EQ(pic->rgb8(3, 1), (Picture::Rgb8{233, 237, 241}));  // v / 257 rounded

  // Two bands are grey and alpha. Alpha is 0 throughout, yet rgb8 returns the grey value 4 * 50 =
  // 200 on all three channels, so transparency does not darken it.
  const Picture grey = test::make_picture(
      5, 5, 2, 8, [](uint32_t x, uint32_t, int c) { return c == 0 ? x * 50 : 0u; });
  test::save_picture(grey, dir / "grey.png", test::ImageFormat::Png);
  pic = decode_image_file(dir / "grey.png");
  ASSERT_TRUE(pic) << format_app_error(pic.error());
  EXPECT_TRUE(pic->is_grey());
  EXPECT_TRUE(pic->has_alpha());
  EXPECT_EQ(pic->rgb8(4, 0), (Picture::Rgb8{200, 200, 200}));
}

TEST(DecodeImage, CmykJpegBecomesRgb) {
  ScratchDir dir;
  const Picture red = test::solid(16, 16, 220, 20, 20);
  VipsImage* cmyk = nullptr;
  ASSERT_EQ(vips_colourspace(red.vips(), &cmyk, VIPS_INTERPRETATION_CMYK, nullptr), 0)
      << take_vips_error();
  const auto path = dir / "cmyk.jpg";
  ASSERT_EQ(vips_jpegsave(cmyk, path.c_str(), "Q", 95, nullptr), 0) << take_vips_error();
  g_object_unref(cmyk);

  auto pic = decode_image_file(path);
  ASSERT_TRUE(pic) << format_app_error(pic.error());
  EXPECT_EQ(pic->bands(), 3);
  // Both the CMYK conversion and the JPEG lose precision, so the bounds only ask that the pixel is
  // still clearly red.
  const auto px = pic->rgb8(8, 8);
  EXPECT_GT(px.r, 150);
  EXPECT_LT(px.g, 80);
  EXPECT_LT(px.b, 80);
}

// Many threads decoding and thumbnailing at once share one libvips set-up.
TEST(DecodeImage, ConcurrentCallsFromManyThreads) {
  ScratchDir dir;
  test::save_picture(test::make_picture(300, 200, 3, 8, pattern), dir / "a.jpg",
                     test::ImageFormat::Jpeg);
  test::write_file(dir / "a.bmp", test::bmp24(300, 200, pattern));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Failures are counted in an atomic and checked after the join, which keeps test assertions
    // out of the threads. Each thread writes its own destination file, so only the sources and the
    // library set-up are shared.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Odd and even threads start on different files and swap on each turn, so the JPEG and BMP
        // paths run side by side.
        const auto src = dir / ((t + i) % 2 ? "a.jpg" : "a.bmp");
        auto pic = decode_image_file(src);
        if (!pic || pic->width() != 300) ++failures;
        const auto dest = dir / ("t" + std::to_string(t) + ".jpg");
        if (!decode_for_thumbnail(files::real_file_env(), src, dest)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

TEST(DecodeImage, FormatComesFromBytesBeforeExtension) {
  ScratchDir dir;
  const Picture src = test::solid(8, 8, 10, 200, 30);
  // PNG content under a .jpg name: the exact colour can only come back if the content chose the
  // decoder.
  test::save_picture(src, dir / "really-png.jpg", test::ImageFormat::Png);
  auto pic = decode_image_file(dir / "really-png.jpg");
  ASSERT_TRUE(pic) << format_app_error(pic.error());
  EXPECT_EQ(pic->rgb8(0, 0), (Picture::Rgb8{10, 200, 30}));

  // Unrecognised bytes: the extension picks the decoder, which then fails.
  test::write_file(dir / "junk.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'});
  pic = decode_image_file(dir / "junk.png");
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().kind(), AppError::Kind::Media);

  // Neither the bytes nor the extension point to a decoder, so the message differs from a
  // decoder's own failure.
  test::write_file(dir / "junk.txt", {'n', 'o', 'p', 'e'});
  pic = decode_image_file(dir / "junk.txt");
  ASSERT_FALSE(pic);
  EXPECT_EQ(format_app_error(pic.error()), "media: unsupported image format");

  // A TIFF is recognised as an image we do not decode, whatever its name says.
  test::write_file(dir / "t.png", {'I', 'I', '*', 0, 8, 0, 0, 0});
  // These bytes are the little-endian TIFF signature. The recognised format wins over the .png
  // name, so the PNG decoder is not tried.
  pic = decode_image_file(dir / "t.png");
  ASSERT_FALSE(pic);
  EXPECT_EQ(format_app_error(pic.error()), "media: unsupported image format");

  pic = decode_image_file(dir / "missing.png");
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().kind(), AppError::Kind::Io);
}

TEST(DecodeImage, TruncatedPngFails) {
  ScratchDir dir;
  test::save_picture(test::make_picture(200, 200, 3, 8, pattern), dir / "a.png",
                     test::ImageFormat::Png);
  auto bytes = test::read_bytes(dir / "a.png");
  // Half the file keeps the header and loses pixel data. The decoder must report this instead of
  // returning a picture that is only partly filled.
  bytes.resize(bytes.size() / 2);
  auto pic = decode_image_bytes(bytes);
  ASSERT_FALSE(pic);
  EXPECT_EQ(pic.error().kind(), AppError::Kind::Media);
}

TEST(DecodeAllowance, Limits) {
  // Two limits apply: a side of at most 32768, and at most 512 MiB (536870912 bytes) for width *
  // height * bands * bytes per sample. 11585 * 11585 * 4 is 536848900 and just fits, while the
  // 100-megapixel photo grows from 300 to 600 million bytes at 16 bits and is refused.
  struct Case {
    uint64_t w, h;
    int bands, bytes;
    bool ok;
  } cases[] = {
      {10000, 10000, 3, 1, true},   // a 100-megapixel photo
      {32768, 1, 3, 1, true},       //
      {32769, 1, 3, 1, false},      // side
      {1, 32769, 1, 1, false},      //
      {12000, 12000, 4, 1, false},  // 576 MB of pixels
      {11585, 11585, 4, 1, true},   // just under 512 MiB
      {10000, 10000, 3, 2, false},  // the same photo at 16 bits
  };
  for (const Case& c : cases) {
    auto r = check_decode_allowance(c.w, c.h, c.bands, c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.w << "x" << c.h;
    if (!r) {
      EXPECT_EQ(r.error().kind(), AppError::Kind::Media);
    }
  }
}

// A real JPEG whose frame header claims 30000 x 30000: refused from the header, before any
// memory for its pixels is asked for.
TEST(DecodeAllowance, OversizedHeadersAreRefusedBeforeDecoding) {
  ScratchDir dir;
  test::save_picture(test::solid(16, 16, 1, 2, 3), dir / "a.jpg", test::ImageFormat::Jpeg);
  auto jpeg = test::read_bytes(dir / "a.jpg");
  bool patched = false;
  // Starts after the two-byte start marker and looks for a baseline (C0) or progressive (C2) frame
  // header. Marker, length and precision take five bytes, so height is at i + 5 and width at i +
  // 7, both high byte first. The loop bound keeps i + 8 inside the buffer.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = 30000 >> 8;  // height
      jpeg[i + 6] = 30000 & 0xFF;
      jpeg[i + 7] = 30000 >> 8;  // width
      jpeg[i + 8] = 30000 & 0xFF;
      patched = true;
      break;
    }
  }
  // Without this check an unpatched 16x16 file would decode normally and the later failure would
  // be misleading.
  ASSERT_TRUE(patched);
  auto pic = decode_image_bytes(jpeg);
  ASSERT_FALSE(pic);
  // 30000 is below the side limit, so it is the 2.7 billion bytes of pixels that cause this
  // refusal.
  EXPECT_EQ(format_app_error(pic.error()), "media: image too large to decode: 30000x30000");

  // The same for our own BMP reader: 40000 pixels wide.
  auto bmp = test::bmp24(2, 2, pattern);
  // The width field is little-endian at offset 18: 0x9C40 is 40000. With only two rows the pixel
  // data would be small, so here the side limit alone refuses it.
  bmp[18] = 0x40;
  bmp[19] = 0x9C;
  pic = decode_image_bytes(bmp);
  ASSERT_FALSE(pic);
  EXPECT_EQ(format_app_error(pic.error()), "media: image too large to decode: 40000x2");
}

TEST(DecodeBmp, TwentyFourBitBottomUpWithPadding) {
  ScratchDir dir;
  // Five pixels take 15 bytes, so each row is padded to 16. Skipping the padding or reading the
  // rows top-down would shift the pattern, and every pixel is compared.
  test::write_file(dir / "a.bmp", test::bmp24(5, 3, pattern));
  auto pic = decode_image_file(dir / "a.bmp");
  ASSERT_TRUE(pic) << format_app_error(pic.error());
  ASSERT_EQ(pic->width(), 5u);
  ASSERT_EQ(pic->height(), 3u);
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 5; ++x) {
      EXPECT_EQ(pic->rgb8(x, y), (Picture::Rgb8{static_cast<uint8_t>(pattern(x, y, 0)),
                                                static_cast<uint8_t>(pattern(x, y, 1)),
                                                static_cast<uint8_t>(pattern(x, y, 2))}));
    }
  }
}

// Builds a 14-byte file header plus an info header of header_size bytes, with fields little-endian
// and the rest zero; palette, masks and pixels are appended by the caller. header_size must be at
// least 20, because the last field written ends at byte 34. Negative w and h keep their two's
// complement bits. pixel_offset is stored as given, so it can be made to disagree with the real
// layout.
std::vector<uint8_t> bmp_header(uint32_t header_size, int32_t w, int32_t h, uint16_t bpp,
                                uint32_t compression, uint32_t pixel_offset) {
  std::vector<uint8_t> b(14 + header_size, 0);
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put(10, pixel_offset, 4);
  put(14, header_size, 4);
  put(18, static_cast<uint32_t>(w), 4);
  put(22, static_cast<uint32_t>(h), 4);
  put(26, 1, 2);
  put(28, bpp, 2);
  put(30, compression, 4);
  return b;
}

TEST(DecodeBmp, FrameLayoutOfTheVideoReaderIsTopDownBgrx) {
  // 32-bit top-down, fourth byte unused: the layout the native video reader writes.
  auto b = bmp_header(40, 2, -2, 32, 0, 54);
  const uint8_t px[] = {1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9, 9, 10, 11, 12, 9};
  b.insert(b.end(), std::begin(px), std::end(px));
  auto pic = decode_bmp(b);
  ASSERT_TRUE(pic) << format_app_error(pic.error());
  EXPECT_EQ(pic->bands(), 3);
  EXPECT_EQ(pic->rgb8(0, 0), (Picture::Rgb8{3, 2, 1}));
  EXPECT_EQ(pic->rgb8(1, 1), (Picture::Rgb8{12, 11, 10}));
}

TEST(DecodeBmp, PaletteBitfieldsAndAlpha) {
  {  // 1-bit, two-colour palette, one row of 3 pixels: 1 0 1
    // Two palette entries of four bytes put the pixels at 54 + 8 = 62. Bits are read from the
    // highest down, and entry 1 is stored as blue 255, green 128, red 0.
    auto b = bmp_header(40, 3, 1, 1, 0, 62);
    const uint8_t palette[] = {0, 0, 0, 0, 255, 128, 0, 0};
    b.insert(b.end(), std::begin(palette), std::end(palette));
    const uint8_t row[] = {0b10100000, 0, 0, 0};
    b.insert(b.end(), std::begin(row), std::end(row));
    auto pic = decode_bmp(b);
    ASSERT_TRUE(pic) << format_app_error(pic.error());
    EXPECT_EQ(pic->rgb8(0, 0), (Picture::Rgb8{0, 128, 255}));
    EXPECT_EQ(pic->rgb8(1, 0), (Picture::Rgb8{0, 0, 0}));
    EXPECT_EQ(pic->rgb8(2, 0), (Picture::Rgb8{0, 128, 255}));
  }
  {  // 16-bit 565 bit fields after a 40-byte header
    // Three four-byte masks follow the 40-byte header, so the pixels start at 54 + 12 = 66. The
    // pixel is 0xF81F: red and blue are 31 of 31 and must scale to 255, where a plain shift would
    // stop at 248.
    auto b = bmp_header(40, 1, 1, 16, 3, 66);
    const uint8_t masks[] = {0x00, 0xF8, 0, 0, 0xE0, 0x07, 0, 0, 0x1F, 0, 0, 0};
    b.insert(b.end(), std::begin(masks), std::end(masks));
    const uint8_t px[] = {0x1F, 0xF8, 0, 0};  // red full, blue full, green 0
    b.insert(b.end(), std::begin(px), std::end(px));
    auto pic = decode_bmp(b);
    ASSERT_TRUE(pic) << format_app_error(pic.error());
    EXPECT_EQ(pic->rgb8(0, 0), (Picture::Rgb8{255, 0, 255}));
  }
  {  // V5 header with an alpha mask: RGBA
    // In the 124-byte header the four masks lie inside it, from offset 54, and the pixels follow
    // at 14 + 124 = 138. Read little-endian, the pixel bytes are blue 30, green 20, red 10 and
    // alpha 0.
    auto b = bmp_header(124, 1, 1, 32, 3, 138);
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(54, 0x00FF0000);
    put(58, 0x0000FF00);
    put(62, 0x000000FF);
    put(66, 0xFF000000);
    const uint8_t px[] = {30, 20, 10, 0};  // fully transparent, colour kept
    b.insert(b.end(), std::begin(px), std::end(px));
    auto pic = decode_bmp(b);
    ASSERT_TRUE(pic) << format_app_error(pic.error());
    EXPECT_EQ(pic->bands(), 4);
    EXPECT_EQ(pic->sample(0, 0, 3), 0u);
    EXPECT_EQ(pic->rgb8(0, 0), (Picture::Rgb8{10, 20, 30}));
  }
}

TEST(DecodeBmp, MalformedInputIsAnErrorNotACrash) {
  const auto good = test::bmp24(4, 4, pattern);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated pixels", {good.begin(), good.end() - 5}});
  cases.push_back({"truncated header", {good.begin(), good.begin() + 30}});
  cases.push_back({"RLE", bmp_header(40, 4, 4, 8, 1, 54)});
  cases.push_back({"zero width", bmp_header(40, 0, 4, 24, 0, 54)});
  cases.push_back({"negative width", bmp_header(40, -4, 4, 24, 0, 54)});
  // INT32_MIN has no positive counterpart in 32 bits, so negating it to get the row count would
  // overflow.
  cases.push_back({"minimum height", bmp_header(40, 4, INT32_MIN, 24, 0, 54)});
  cases.push_back({"odd header", bmp_header(20, 4, 4, 24, 0, 54)});
  cases.push_back({"2 bits", bmp_header(40, 4, 4, 2, 0, 54)});
  cases.push_back({"offset beyond the file", bmp_header(40, 1, 1, 24, 0, 0xFFFFFFF0)});
  // 8-bit pixels need a palette, but the pixel offset of 54 leaves no room for one after the
  // headers.
  auto no_palette = bmp_header(40, 4, 4, 8, 0, 54);
  cases.push_back({"missing palette", no_palette});
  for (const Case& c : cases) {
    auto pic = decode_bmp(c.bytes);
    EXPECT_FALSE(pic) << c.what;
    if (!pic) {
      EXPECT_EQ(pic.error().kind(), AppError::Kind::Media) << c.what;
    }
  }
}

// The fuzzer's seeds double as regression inputs: each decodes to what it was made to hold.
TEST(DecodeBmp, FixtureFiles) {
  const std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR) / "tests/fixtures/bmp";
  // x and y pick the single pixel compared with px; bands is 4 only for the file with an alpha
  // channel.
  struct Case {
    const char* name;
    uint32_t w, h;
    int bands;
    uint32_t x, y;
    Picture::Rgb8 px;
  } cases[] = {
      {"rgb24.bmp", 3, 2, 3, 2, 0, {30, 20, 10}},
      {"bgrx32_topdown.bmp", 2, 2, 3, 1, 1, {14, 13, 12}},
      {"pal1.bmp", 9, 2, 3, 0, 1, {0, 128, 255}},
      {"pal4.bmp", 3, 1, 3, 2, 0, {14, 13, 12}},
      {"v5_alpha.bmp", 2, 1, 4, 1, 0, {6, 5, 4}},
      {"rgb565.bmp", 2, 1, 3, 1, 0, {0, 255, 0}},
      {"core1.bmp", 3, 1, 3, 1, 0, {0, 255, 0}},
  };
  for (const Case& c : cases) {
    auto pic = decode_image_file(dir / c.name);
    ASSERT_TRUE(pic) << c.name << ": " << format_app_error(pic.error());
    EXPECT_EQ(pic->width(), c.w) << c.name;
    EXPECT_EQ(pic->height(), c.h) << c.name;
    EXPECT_EQ(pic->bands(), c.bands) << c.name;
    EXPECT_EQ(pic->rgb8(c.x, c.y), c.px) << c.name;
  }
}

TEST(RotateClockwise, QuarterTurnsMoveTheCorners) {
  // 3 x 2 with a marked top-left pixel.
  const Picture p = test::make_picture(
      3, 2, 3, 8, [](uint32_t x, uint32_t y, int) { return x == 0 && y == 0 ? 255u : 0u; });
  // A quarter turn swaps the sides, 3x2 to 2x3. The marked corner travels clockwise: (1, 0) after
  // 90 degrees, (2, 1) after 180 and (0, 2) after 270.
  const Picture r90 = rotate_clockwise(p, 90);
  EXPECT_EQ(r90.width(), 2u);
  EXPECT_EQ(r90.height(), 3u);
  EXPECT_EQ(r90.rgb8(1, 0).r, 255);  // top-left goes to top-right
  const Picture r180 = rotate_clockwise(p, 180);
  EXPECT_EQ(r180.rgb8(2, 1).r, 255);
  const Picture r270 = rotate_clockwise(p, 270);
  EXPECT_EQ(r270.width(), 2u);
  EXPECT_EQ(r270.rgb8(0, 2).r, 255);
  // Only 90, 180 and 270 turn the picture. Angles are not normalised, so -90 is not taken as 270,
  // and the result shares the same vips image instead of a copy.
  for (int other : {0, 45, -90, 360}) {
    const Picture same = rotate_clockwise(p, other);
    EXPECT_EQ(same.vips(), p.vips()) << other;
  }
  EXPECT_TRUE(rotate_clockwise(Picture{}, 90).empty());
}

}  // namespace
}  // namespace qv::media
