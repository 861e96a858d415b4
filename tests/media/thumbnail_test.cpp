/*
 * Checks thumbnails from size calculation to the bytes on disk. A small JPEG marker parser reads
 * the written files, so sampling, precision and quantisation tables are verified without relying
 * on the decoder of the code under test. expect_thumbnail_jpeg bundles those checks and returns
 * the size for the caller to compare. The remaining tests cover pixel conversion, replacement and
 * cleanup after failed writes, agreement between the direct road from a source file and a full
 * decode, and the repacking of shell pixels.
 */
#include "media/thumbnail.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <optional>

#include "common/faulty_file_env.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"

namespace qv::media {
namespace {

using test::ScratchDir;

// What a JPEG decoder learns from the markers before the scan.
struct JpegFacts {
  // Both flags stay false for an extended sequential frame (0xC1), so checking baseline alone
  // tells more than checking that progressive is false.
  bool baseline = false;
  bool progressive = false;
  int precision = 0;
  uint32_t width = 0, height = 0;
  std::vector<std::pair<int, int>> sampling;                 // (h, v) per component
  // Indexed by table id. An id the file never defines stays empty, which differs from a table of
  // zeros.
  std::array<std::optional<std::array<int, 64>>, 4> tables;  // zigzag order
};

// Walks the segments from just after the two start bytes up to the scan. A broken start or a
// missing marker is recorded as a test failure, and the facts gathered so far are still returned.
JpegFacts parse_jpeg(const std::vector<uint8_t>& b) {
  JpegFacts f;
  EXPECT_TRUE(b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8);
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) {
      ADD_FAILURE() << "marker expected at " << i;
      break;
    }
    const uint8_t m = b[i + 1];
    // The length is big-endian and counts its own two bytes but not the two marker bytes. The
    // payload is therefore len - 2 bytes long, and the next segment begins 2 + len further on.
    const size_t len = (b[i + 2] << 8) | b[i + 3];
    const uint8_t* seg = &b[i + 4];
    if (m == 0xDB) {
      // One segment may carry several tables of 65 bytes each, an id byte and 64 entries. A len of
      // 67 holds one table and a len of 132 holds two.
      for (size_t at = 0; at + 65 <= len - 2; at += 65) {
        EXPECT_EQ(seg[at] >> 4, 0) << "8-bit tables";
        std::array<int, 64> t{};
        for (int k = 0; k < 64; ++k) t[k] = seg[at + 1 + k];
        // The low bits of the id byte are the table number; the mask keeps it inside the four
        // slots.
        f.tables[seg[at] & 3] = t;
      }
    } else if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      f.baseline = m == 0xC0;
      f.progressive = m == 0xC2;
      f.precision = seg[0];
      f.height = (seg[1] << 8) | seg[2];
      f.width = (seg[3] << 8) | seg[4];
      for (int c = 0; c < seg[5]; ++c) {
        // Each component takes three bytes: id, sampling factors, table number. A sampling byte of
        // 0x11 gives (1, 1), while 0x22 would give (2, 2).
        f.sampling.emplace_back(seg[6 + c * 3 + 1] >> 4, seg[6 + c * 3 + 1] & 15);
      }
    } else if (m == 0xDA) {
      // Compressed data follows the scan header and has no segment lengths to step over, so the
      // walk has to end here.
      break;
    }
    i += 2 + len;
  }
  return f;
}

// Maps a position in zigzag order to row * 8 + column. Position 2, for example, is 8: row 1,
// column 0.
constexpr int kNaturalOrder[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// The widely used example luminance table of the JPEG standard, row by row. It is the base that a
// quality setting scales.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// The matching base table for the two colour-difference channels.
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Quality 75 scales a base table by 200 - 2 * 75 = 50 percent, and (v * 50 + 50) / 100 is the same
// as (v + 1) / 2. Luma 16 becomes 8 and chroma 99 becomes 50. The result is in zigzag order
// because that is how the file stores it: position 2 takes natural index 8, so 12 becomes 6.
std::array<int, 64> quality75(const int (&natural)[64]) {
  std::array<int, 64> zigzag{};
  for (int k = 0; k < 64; ++k) zigzag[k] = std::max(1, (natural[kNaturalOrder[k]] + 1) / 2);
  return zigzag;
}

// Checks everything a thumbnail promises as a JPEG decoder sees it, and returns its size.
std::pair<uint32_t, uint32_t> expect_thumbnail_jpeg(const std::filesystem::path& path) {
  const JpegFacts f = parse_jpeg(test::read_bytes(path));
  EXPECT_TRUE(f.baseline);
  EXPECT_FALSE(f.progressive);
  EXPECT_EQ(f.precision, 8);
  // Equal factors for all three components mean that colour is stored at full resolution.
  EXPECT_EQ(f.sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
  // An absent table is an empty optional and compares unequal, so this also proves that the table
  // exists.
  EXPECT_EQ(f.tables[0], quality75(kLuma));
  EXPECT_EQ(f.tables[1], quality75(kChroma));
  return {f.width, f.height};
}

// Values stay between 28 and 228, so nothing clips at 8 bits, and they change slowly, so scaling
// and JPEG loss stay small.
uint32_t wave(uint32_t x, uint32_t y, int c) {
  return static_cast<uint32_t>(128 + 100 * std::sin(x * 0.01 + c) * std::cos(y * 0.013));
}

TEST(ThumbnailSize, FollowsTheScalingRule) {
  // For 1001 x 3 the factor 480/1001 turns 3 rows into 1.44, so 1; fitting the width to that one
  // row gives 1001 / 3 = 333.7, so 334. For 5000 x 3333 the height becomes 683, and a re-fit width
  // of 1024.6 stays at the bound of 1024.
  struct Case {
    uint32_t w, h, max, ew, eh;
  } cases[] = {
      {480, 300, 480, 480, 300},    // fits: own size
      {1000, 500, 480, 480, 240},   //
      {4000, 1, 480, 480, 1},       //
      {1, 4000, 480, 1, 480},       //
      {6000, 4000, 480, 480, 320},  //
      {4000, 3000, 480, 480, 360},  //
      {481, 481, 480, 480, 480},    //
      {1001, 3, 480, 334, 1},       // the aspect re-fit after rounding to 1 row
      {1000, 500, 1, 1, 1},         //
      {200, 100, 1024, 200, 100},   // never enlarged
      {5000, 3333, 1024, 1024, 683},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_size(c.w, c.h, c.max), (ThumbnailSize{c.ew, c.eh}))
        << c.w << "x" << c.h << " max " << c.max;
  }
}

TEST(ThumbnailPath, FirstTwoCharactersNameTheFolder) {
  const std::filesystem::path root = "/lib/thumbnails";
  EXPECT_EQ(thumbnail_path_for_id(root, "01HZX3ABCD"), root / "01" / "01HZX3ABCD.jpg");
  // An id shorter than two characters is its own folder name.
  EXPECT_EQ(thumbnail_path_for_id(root, "A"), root / "A" / "A.jpg");
  // Characters are counted, not bytes: each of these takes three bytes in UTF-8, so a cut after
  // two bytes would split the first one.
  EXPECT_EQ(thumbnail_path_for_id(root, "缩略图"), root / "缩略" / "缩略图.jpg");
}

TEST(SaveThumbnail, WritesBaselineQuality75FullChromaWithinTheBound) {
  ScratchDir dir;
  // 300 x 700 within 64 gives a width of 27.4, so 27, and the height is then re-fitted to 27 * 700
  // / 300 = 63, one below the bound.
  struct Case {
    uint32_t w, h, max, ew, eh;
  } cases[] = {{1000, 500, 480, 480, 240},
               {480, 300, 480, 480, 300},
               {4000, 1, 480, 480, 1},
               {300, 700, 64, 27, 63}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    const auto dest = dir / "deep" / "er" / "t.jpg";  // parents are created
    auto r = save_thumbnail(files::real_file_env(), test::make_picture(c.w, c.h, 3, 8, wave), dest,
                            c.max);
    ASSERT_TRUE(r) << format_app_error(r.error());
    EXPECT_EQ(expect_thumbnail_jpeg(dest), std::make_pair(c.ew, c.eh));
  }
  // Nothing but the thumbnail is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "deep" / "er"), {}), 1);
}

TEST(SaveThumbnail, SixteenBitGreyAndAlphaBecomeEightBitRgb) {
  ScratchDir dir;
  struct Case {
    const char* what;
    Picture picture;
    Picture::Rgb8 expected;
  };
  // The 16-bit samples are multiples of 257, so their 8-bit values are exact: 65535 is 255, 32896
  // is 128 and 51400 is 200.
  const Case cases[] = {
      {"16-bit RGB",
       test::make_picture(600, 300, 3, 16,
                          [](uint32_t, uint32_t, int c) {
                            return c == 0 ? 65535u : c == 1 ? 32896u : 0u;
                          }),
       {255, 128, 0}},
      {"grey",
       test::make_picture(100, 50, 1, 8, [](uint32_t, uint32_t, int) { return 90u; }),
       {90, 90, 90}},
      {"16-bit grey + alpha",
       test::make_picture(700, 10, 2, 16,
                          [](uint32_t, uint32_t, int c) { return c == 0 ? 51400u : 65535u; }),
       {200, 200, 200}},
      // Transparent everywhere: the stored colour shows, no background is painted.
      {"transparent RGBA",
       test::make_picture(900, 900, 4, 8,
                          [](uint32_t, uint32_t, int c) {
                            return c == 0 ? 200u : c == 1 ? 30u : c == 2 ? 40u : 0u;
                          }),
       {200, 30, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dest = dir / "t.jpg";
    auto r = save_thumbnail(files::real_file_env(), c.picture, dest, 480);
    ASSERT_TRUE(r) << format_app_error(r.error());
    const auto [w, h] = expect_thumbnail_jpeg(dest);
    // The longer side reaches 480 only when the picture was larger; the 100 x 50 one keeps its
    // 100.
    EXPECT_EQ(std::max(w, h), std::min(480u, std::max(c.picture.width(), c.picture.height())));
    auto back = decode_image_file(dest);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bands(), 3);
    // Each picture has a single colour, so one pixel from the middle stands for all of it. The
    // margin of 3 allows for JPEG rounding.
    const auto px = back->rgb8(back->width() / 2, back->height() / 2);
    EXPECT_NEAR(px.r, c.expected.r, 3);
    EXPECT_NEAR(px.g, c.expected.g, 3);
    EXPECT_NEAR(px.b, c.expected.b, 3);
  }
}

TEST(SaveThumbnail, ReplacesAndNeverLeavesPartialFiles) {
  ScratchDir dir;
  const auto dest = dir / "t.jpg";
  // The old content is no JPEG, so any of it left at the start of the file would fail the parse
  // below.
  test::write_file(dest, {'o', 'l', 'd'});
  ASSERT_TRUE(save_thumbnail(files::real_file_env(), test::solid(50, 50, 1, 2, 3), dest, 480));
  EXPECT_EQ(expect_thumbnail_jpeg(dest), std::make_pair(50u, 50u));

  // A destination that cannot be replaced (a folder): Media error, nothing half-written.
  const auto blocked = dir / "blocked.jpg";
  // The entry inside keeps the folder from being empty, so a rename cannot put a file in its
  // place.
  std::filesystem::create_directories(blocked / "inside");
  auto r = save_thumbnail(files::real_file_env(), test::solid(50, 50, 1, 2, 3), blocked, 480);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Media);
  EXPECT_TRUE(format_app_error(r.error()).starts_with("media: save thumb: "));
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // A parent that cannot be created: Io error.
  test::write_file(dir / "file", {'x'});
  // "file" is a regular file, so no folder can be made below it and the failure comes before any
  // picture data is written.
  r = save_thumbnail(files::real_file_env(), test::solid(5, 5, 1, 2, 3),
                     dir / "file" / "sub" / "t.jpg", 480);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);

  // A picture without pixels is refused as a Media error, and no empty file may appear under the
  // final name.
  r = save_thumbnail(files::real_file_env(), Picture{}, dir / "empty.jpg", 480);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Media);
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.jpg"));
}

// Every call that writes a thumbnail writes through the environment it is handed: a full disk,
// an I/O error or a failed rename there is a Media "save thumb" error, and neither the thumbnail
// nor its temporary stays behind.
TEST(SaveThumbnail, FileFaultsOfTheGivenEnvironmentLeaveNothingBehind) {
  ScratchDir dir;
  const Picture picture = test::make_picture(300, 200, 3, 8, wave);
  const auto source = dir / "a.png";
  test::save_picture(picture, source, test::ImageFormat::Png);
  // The encoded bytes serve twice: as the input of write_thumbnail and as the measure for the
  // fault sizes below.
  const auto jpeg = encode_thumbnail(ThumbnailSource{
      .picture = picture, .full_width = picture.width(), .full_height = picture.height()});
  ASSERT_TRUE(jpeg) << format_app_error(jpeg.error());

  using Write = std::function<Result<void>(files::FileEnv&, const std::filesystem::path& dest)>;
  // One common signature lets every fault run against all three ways of writing a thumbnail.
  const std::vector<std::pair<const char*, Write>> writers = {
      {"save_thumbnail",
       [&](files::FileEnv& env, const std::filesystem::path& dest) {
         return save_thumbnail(env, picture, dest, kThumbnailMaxSide);
       }},
      {"decode_for_thumbnail",
       [&](files::FileEnv& env, const std::filesystem::path& dest) {
         return decode_for_thumbnail(env, source, dest);
       }},
      {"write_thumbnail",
       [&](files::FileEnv& env, const std::filesystem::path& dest) {
         return write_thumbnail(env, *jpeg, dest);
       }},
  };
  for (const auto& fault : test::write_faults(jpeg->size() / 2)) {
    for (const auto& [name, write] : writers) {
      SCOPED_TRACE(std::string(name) + " / " + fault.name);
      // A fresh environment for each writer, so that a fault used up by one cannot spare the next.
      test::FaultyFileEnv env;
      fault.apply(env);
      const auto r = write(env, dir / "out" / "t.jpg");
      ASSERT_FALSE(r);
      // The error has to carry the system's text for the injected code, not just the fact that
      // saving failed.
      EXPECT_EQ(format_app_error(r.error()),
                "media: save thumb: " + IoError::from_errno(fault.code).display());
      EXPECT_EQ(test::names_in(dir / "out"), std::vector<std::string>{});
    }
  }
}

// Mean absolute difference of two same-sized pictures, per channel sample.
double mean_difference(const Picture& a, const Picture& b) {
  // b is read at the coordinates of a, so differing sizes would make the sum meaningless.
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  double sum = 0;
  for (uint32_t y = 0; y < a.height(); ++y) {
    for (uint32_t x = 0; x < a.width(); ++x) {
      const auto p = a.rgb8(x, y), q = b.rgb8(x, y);
      sum += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b);
    }
  }
  // Three samples per pixel; 3.0 makes the product floating point, so it cannot wrap as a 32-bit
  // integer would.
  return sum / (3.0 * a.width() * a.height());
}

TEST(DecodeForThumbnail, EveryFormatGivesTheSameThumbnailAsAFullDecode) {
  ScratchDir dir;
  // JPEG and WebP are big enough for a reduced decode (by 2); the rest are read whole.
  const Picture big = test::make_picture(2000, 1300, 3, 8, wave);
  const Picture small = test::make_picture(700, 460, 3, 8, wave);
  struct Case {
    const char* name;
    std::optional<test::ImageFormat> as;
    const Picture* picture;
    std::pair<uint32_t, uint32_t> size;
  };
  // 2000 x 1300 scales by 0.24 to 480 x 312. 700 x 460 first gives 315.4 rows, so 315, and the
  // width re-fitted to them is 479.3, so 479.
  for (const Case& c : {Case{"a.jpg", test::ImageFormat::Jpeg, &big, {480, 312}},
                        Case{"a.webp", test::ImageFormat::Webp, &big, {480, 312}},
                        Case{"a.png", test::ImageFormat::Png, &small, {479, 315}},
                        Case{"a.gif", test::ImageFormat::Gif, &small, {479, 315}},
                        Case{"a.bmp", std::nullopt, &small, {479, 315}}}) {
    SCOPED_TRACE(c.name);
    const auto src = dir / c.name;
    if (c.as) {
      test::save_picture(*c.picture, src, *c.as);
    } else {
      // The savers used here have no BMP, so its bytes are built directly. Size and function must
      // match those of small for the expected size to hold.
      test::write_file(src, test::bmp24(700, 460, wave));
    }
    const auto fast = dir / "fast.jpg";
    auto r = decode_for_thumbnail(files::real_file_env(), src, fast);
    ASSERT_TRUE(r) << format_app_error(r.error());
    EXPECT_EQ(expect_thumbnail_jpeg(fast), c.size);

    // The reduced decode stays close to the exact full-size road.
    auto full = decode_image_file(src);
    ASSERT_TRUE(full);
    const auto exact = dir / "exact.jpg";
    ASSERT_TRUE(save_thumbnail(files::real_file_env(), *full, exact, kThumbnailMaxSide));
    auto a = decode_image_file(fast), b = decode_image_file(exact);
    ASSERT_TRUE(a && b);
    // The two files come from different scalings and are both lossy, so they are compared by mean
    // difference, at most 2 of 255 steps, and not byte by byte.
    EXPECT_LT(mean_difference(*a, *b), 2.0);
  }
}

TEST(DecodeForThumbnail, Failures) {
  ScratchDir dir;
  auto r = decode_for_thumbnail(files::real_file_env(), dir / "missing.jpg", dir / "t.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);

  // A start marker, an empty APP0 segment and an end marker: enough to look like a JPEG, but with
  // no frame to decode.
  test::write_file(dir / "bad.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0xFF, 0xD9});
  r = decode_for_thumbnail(files::real_file_env(), dir / "bad.jpg", dir / "t.jpg");
  ASSERT_FALSE(r);
  EXPECT_TRUE(format_app_error(r.error()).starts_with("media: decode: "))
      << format_app_error(r.error());
  EXPECT_FALSE(std::filesystem::exists(dir / "t.jpg"));

  // Content that matches no known format gets a fixed message instead of a decoder's text.
  test::write_file(dir / "notes.txt", {'h', 'i'});
  r = decode_for_thumbnail(files::real_file_env(), dir / "notes.txt", dir / "t.jpg");
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "media: decode: unsupported image format");
}

TEST(ShellThumbnailPixels, RepacksBgrxAsRgb) {
  EXPECT_TRUE(shell_thumbnail_pixels({}).empty());
  const std::vector<uint8_t> in = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // one pixel and a stray byte
  // Each group of four is blue, green, red and a filler byte. 1 2 3 4 becomes 3 2 1, 5 6 7 8
  // becomes 7 6 5, and the 9 is dropped because it starts no complete pixel.
  EXPECT_EQ(shell_thumbnail_pixels(in), (std::vector<uint8_t>{3, 2, 1, 7, 6, 5}));
}

}  // namespace
}  // namespace qv::media
