#include "media/phash.h"

#include <gtest/gtest.h>

#include <random>

#include "common/pictures.h"
#include "common/scratch_dir.h"

namespace qv::media {
namespace {

Picture grey_picture(uint32_t w, uint32_t h, const std::function<uint32_t(uint32_t, uint32_t)>& f) {
  return test::make_picture(w, h, 1, 8, [&](uint32_t x, uint32_t y, int) { return f(x, y); });
}

TEST(PerceptualHash, FlatPicturesHashToZero) {
  const Picture cases[] = {
      test::solid(100, 60, 217, 36, 36),
      test::make_picture(30, 30, 3, 16, [](uint32_t, uint32_t, int c) { return 9000u * c; }),
      test::make_picture(5, 5, 2, 8, [](uint32_t x, uint32_t, int c) { return c ? x * 60 : 77u; }),
      test::make_picture(7, 3, 4, 8, [](uint32_t x, uint32_t, int c) { return c == 3 ? x : 10u; }),
      Picture{},
  };
  for (const Picture& p : cases) EXPECT_EQ(perceptual_hash(p), "0000000000000000");
}

TEST(PerceptualHash, BitOrderIsRowMajorFromTheLeastSignificantBit) {
  struct Case {
    uint32_t dark_x, dark_y;  // this pixel is darker than its left neighbour
    const char* hash;
  } cases[] = {{1, 0, "0000000000000001"}, {4, 3, "0000000008000000"}, {8, 7, "8000000000000000"}};
  for (const Case& c : cases) {
    const Picture p = grey_picture(
        9, 8, [&](uint32_t x, uint32_t y) { return x == c.dark_x && y == c.dark_y ? 50u : 100u; });
    EXPECT_EQ(perceptual_hash(p), c.hash);
  }
}

TEST(PerceptualHash, SamplesNearestPixelCentres) {
  // 20 x 20: columns 1,3,5,7,10,12,14,16,18 and rows 1,3,6,8,11,13,16,18 are the ones sampled.
  // Along sampled rows the sampled columns darken to the right; every other pixel would break
  // a bit if it were read.
  const std::vector<uint32_t> cols = {1, 3, 5, 7, 10, 12, 14, 16, 18};
  const std::vector<uint32_t> rows = {1, 3, 6, 8, 11, 13, 16, 18};
  const Picture p = grey_picture(20, 20, [&](uint32_t x, uint32_t y) -> uint32_t {
    if (std::find(rows.begin(), rows.end(), y) == rows.end()) return 0;
    auto k = std::find(cols.begin(), cols.end(), x);
    return k == cols.end() ? 255u : 200u - 20u * static_cast<uint32_t>(k - cols.begin());
  });
  EXPECT_EQ(perceptual_hash(p), "ffffffffffffffff");

  // Smaller than 9 x 8: sampled up by the same rule, columns 0,0,0,1,1,1,2,2,2.
  const Picture tiny = grey_picture(3, 2, [](uint32_t x, uint32_t) { return 200u - 100u * x; });
  EXPECT_EQ(perceptual_hash(tiny), "2424242424242424");
}

TEST(PerceptualHash, GreyWeightsAndEqualNeighbours) {
  // Row by row: a grey pixel, then a colour whose grey value is just below or equal to it.
  struct Row {
    uint8_t grey;
    uint8_t r, g, b;
  } rows[8] = {
      {19, 0, 0, 255},       // blue is 18.41 -> 18: darker, bit 0
      {18, 0, 0, 255},       // equal: no bit
      {55, 255, 0, 0},       // red is 54.21 -> 54: bit 16
      {54, 255, 0, 0},       //
      {183, 0, 255, 0},      // green is 182.38 -> 182: bit 32
      {182, 0, 255, 0},      //
      {128, 128, 128, 128},  //
      {129, 128, 128, 128},  // bit 56
  };
  const Picture p = test::make_picture(9, 8, 3, 8, [&](uint32_t x, uint32_t y, int c) -> uint32_t {
    const Row& r = rows[y];
    if (x == 0) return r.grey;
    return c == 0 ? r.r : c == 1 ? r.g : r.b;
  });
  EXPECT_EQ(perceptual_hash(p), "0100000100010001");
}

TEST(PerceptualHash, SameValueInAnyDepthOrLayoutGivesTheSameHash) {
  std::mt19937 rng(7);
  std::vector<uint8_t> v(37 * 23);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  auto at = [&](uint32_t x, uint32_t y) -> uint32_t { return v[y * 37 + x]; };
  const Picture grey8 = grey_picture(37, 23, at);
  const std::string expected = perceptual_hash(grey8);
  EXPECT_NE(expected, "0000000000000000");
  const Picture rgb8 =
      test::make_picture(37, 23, 3, 8, [&](uint32_t x, uint32_t y, int) { return at(x, y); });
  const Picture rgba16 = test::make_picture(
      37, 23, 4, 16, [&](uint32_t x, uint32_t y, int c) { return c == 3 ? 0u : at(x, y) * 257u; });
  const Picture grey16 = test::make_picture(
      37, 23, 1, 16, [&](uint32_t x, uint32_t y, int) { return at(x, y) * 257u; });
  EXPECT_EQ(perceptual_hash(rgb8), expected);
  EXPECT_EQ(perceptual_hash(rgba16), expected);
  EXPECT_EQ(perceptual_hash(grey16), expected);
}

}  // namespace
}  // namespace qv::media
