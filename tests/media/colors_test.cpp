/*
 * Checks how a picture is reduced to five dominant colours, written as hex text, and how such text
 * is then sorted into named colour buckets. Pictures are built in memory or saved to a scratch
 * folder and read back, so both entry points meet the same expectations. The stored form is a JSON
 * list of hex strings, from which the bucket names are derived through Lab values.
 */
#include "media/colors.h"

#include <gtest/gtest.h>

#include "common/pictures.h"
#include "common/scratch_dir.h"

namespace qv::media {
namespace {

using Colors = std::vector<std::string>;
using test::ScratchDir;

TEST(DominantColors, WorkedCases) {
  const Colors five_red(5, "#d92424");
  EXPECT_EQ(dominant_colors(test::solid(31, 17, 0xd9, 0x24, 0x24)), five_red);
  EXPECT_EQ(
      dominant_colors(test::make_picture(
          3, 3, 3, 16, [](uint32_t, uint32_t, int c) { return (c == 0 ? 0xd9u : 0x24u) * 257u; })),
      five_red);
  EXPECT_EQ(dominant_colors(test::solid(1, 1, 255, 255, 255)), Colors(5, "#ffffff"));
  // The result has five entries even without a single pixel to sample.
  EXPECT_EQ(dominant_colors(Picture{}), Colors(5, "#000000"));

  // Top half black, bottom half white: seeds 0-2 black, 3-4 white; ties go to the lower
  // centroid, so centroids 1, 2 and 4 stay empty at their seeds.
  const Colors halves = {"#000000", "#000000", "#000000", "#ffffff", "#ffffff"};
  const Picture split = test::make_picture(
      64, 50, 1, 8, [](uint32_t, uint32_t y, int) { return y < 25 ? 0u : 255u; });
  EXPECT_EQ(dominant_colors(split), halves);

  // The same through a real file; the alpha channel plays no part.
  ScratchDir dir;
  // Alpha is 0 everywhere, so blending or premultiplying would spoil the white half.
  const Picture split_rgba = test::make_picture(64, 50, 4, 8, [](uint32_t, uint32_t y, int c) {
    return c == 3 ? 0u : y < 25 ? 0u : 255u;
  });
  test::save_picture(split_rgba, dir / "split.png", test::ImageFormat::Png);
  auto from_file = dominant_colors_of_file(dir / "split.png");
  ASSERT_TRUE(from_file) << format_app_error(from_file.error());
  EXPECT_EQ(*from_file, halves);
}

TEST(DominantColors, SamplesPixelCentres) {
  // 160 x 160: only odd columns of odd rows are sampled; they are black, the rest white.
  const Picture p = test::make_picture(160, 160, 3, 8, [](uint32_t x, uint32_t y, int) {
    return x % 2 == 1 && y % 2 == 1 ? 0u : 255u;
  });
  // Sampling the even positions instead would give five times white.
  EXPECT_EQ(dominant_colors(p), Colors(5, "#000000"));
}

TEST(DominantColors, FileFailuresAreMediaErrors) {
  ScratchDir dir;
  auto r = dominant_colors_of_file(dir / "missing.png");
  ASSERT_FALSE(r);
  // A missing file is a Media error here, whereas decode_image_file itself reports Io.
  EXPECT_EQ(r.error().kind(), AppError::Kind::Media);
  // The eight signature bytes are a valid PNG start, so the failure comes from the content after
  // them.
  test::write_file(dir / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
  r = dominant_colors_of_file(dir / "bad.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Media);
}

TEST(ColorBuckets, NearestBucket) {
  // Expected names follow the nearest bucket and not everyday naming: #0000ff lands in purple and
  // #ffc0cb in white.
  const std::pair<const char*, const char*> cases[] = {
      {"#000000", "black"},  {"#ffffff", "white"},  {"#808080", "gray"},  {"#0000ff", "purple"},
      {"#ff00ff", "purple"}, {"#ffa500", "yellow"}, {"#ffc0cb", "white"}, {"#c0c0c0", "white"},
      {"#D92424", "red"},    {"#2d5bd9", "blue"},   {"#7a4a1e", "brown"}, {"#1fb5c4", "cyan"},
  };
  for (const auto& [text, bucket] : cases) {
    const auto got = nearest_color_bucket(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, bucket) << text;
  }
}

TEST(ColorBuckets, ColourTextParsing) {
  for (const char* yes : {"##D92424", "  #d92424\t", "d92424", "#AbCdEf"}) {
    EXPECT_TRUE(hex_to_lab(yes)) << yes;
  }
  // Blanks are trimmed only at the ends, so one after the hash is refused. "+f" is refused as
  // well, though number parsers such as strtol would take the sign.
  for (const char* no : {"#d9242", "d92424ff", "", "#", "#gg0000", "#+f+f+f", "# d92424"}) {
    EXPECT_FALSE(hex_to_lab(no)) << no;
    EXPECT_FALSE(nearest_color_bucket(no)) << no;
  }
}

TEST(ColorBuckets, FromStoredList) {
  using Names = std::vector<std::string>;
  // Names appear once, in order of first appearance, and an unreadable colour is skipped. A list
  // holding anything but strings gives nothing, not even its valid entries.
  const std::pair<const char*, Names> cases[] = {
      {R"(["#000000","#000000","#000000","#ffffff","#ffffff"])", {"black", "white"}},
      {R"(["#ffffff","nonsense","#d92424","#da2525"])", {"white", "red"}},
      {R"(["nope","#12345"])", {}},
      {"[]", {}},
      {R"(["#000000", 5])", {}},  // not a list of strings
      {R"({"a":"#000000"})", {}},
      {"not json", {}},
  };
  for (const auto& [json, names] : cases) EXPECT_EQ(color_buckets_from_json(json), names) << json;
}

TEST(ColorBuckets, StoredListForm) {
  EXPECT_EQ(colors_to_json({"#000000", "#ffffff"}), R"(["#000000","#ffffff"])");
  EXPECT_EQ(colors_to_json({}), "[]");
}

TEST(LabConversion, ReferenceWhiteAndBlack) {
  const Lab white = xyz_to_lab(srgb_to_xyz(255, 255, 255));
  EXPECT_NEAR(white.l, 100.0f, 1e-3);
  EXPECT_NEAR(white.a, 0.0f, 1e-2);
  EXPECT_NEAR(white.b, 0.0f, 1e-2);
  const Lab black = xyz_to_lab(srgb_to_xyz(0, 0, 0));
  EXPECT_EQ(black.l, 0.0f);
  // White and black are neutral and would not reveal swapped or mis-signed a and b axes; blue
  // does, with a strongly positive and b strongly negative.
  const Lab blue = *hex_to_lab("#0000ff");
  EXPECT_NEAR(blue.l, 32.30f, 0.01);
  EXPECT_NEAR(blue.a, 79.19f, 0.01);
  EXPECT_NEAR(blue.b, -107.86f, 0.01);
}

}  // namespace
}  // namespace qv::media
