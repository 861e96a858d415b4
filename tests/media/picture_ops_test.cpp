/*
 * Checks the picture operations with small inputs whose exact results can be worked out by hand:
 * fitting a size into a box, blending alpha onto white, and resizing followed by JPEG encoding.
 * The last test feeds each result into the next step and decodes the JPEG again, so a size lost on
 * the way shows up at the end.
 */
#include "media/picture_ops.h"

#include <gtest/gtest.h>

#include "common/pictures.h"

namespace qv::media {
namespace {

TEST(PictureOps, FitSizeRoundsEachSideHalfAwayFromZero) {
  struct Case {
    uint32_t w, h, bw, bh, want_w, want_h;
  };
  // 3 x 10000 in a 1 x 1600 box scales by min(1/3, 0.16) = 0.16, so the width of 0.48 would round
  // to 0 without the floor of 1. The last row shows that a smaller picture is enlarged to the box.
  const Case cases[] = {
      {4000, 1000, 1600, 400, 1600, 400},
      // factor = min(1600/1601, 1/2): 800.5 rounds up, 1 stays 1.
      {1601, 2, 1600, 1, 801, 1},
      {4000, 100, 1600, 40, 1600, 40},
      {3, 10000, 1, 1600, 1, 1600},  // a side that would round to 0 stays 1
      {1000, 1000, 1600, 1600, 1600, 1600},
  };
  for (const auto& c : cases) {
    const auto got = fit_size(c.w, c.h, c.bw, c.bh);
    EXPECT_EQ(got.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(got.height, c.want_h) << c.w << "x" << c.h;
  }
}

TEST(PictureOps, FlattenLaysAlphaOnWhiteExactly) {
  // RGBA: (200,100,50)@128 → (227,177,152); fully transparent → white; opaque keeps its colour.
  const Picture rgba = test::make_picture(3, 1, 4, 8, [](uint32_t x, uint32_t, int c) {
    static const uint32_t px[3][4] = {{200, 100, 50, 128}, {9, 9, 9, 0}, {1, 2, 3, 255}};
    return px[x][c];
  });
  auto flat = flatten_on_white(rgba);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->bands(), 3);
  EXPECT_EQ(flat->bits(), 8);
  // Red is (200 * 128 + 255 * 127) / 255 = 227.4, green 177.2 and blue 152.1, each rounded to the
  // nearest value.
  EXPECT_EQ(flat->rgb8(0, 0), (Picture::Rgb8{227, 177, 152}));
  EXPECT_EQ(flat->rgb8(1, 0), (Picture::Rgb8{255, 255, 255}));
  EXPECT_EQ(flat->rgb8(2, 0), (Picture::Rgb8{1, 2, 3}));

  // Grey with alpha, and 16-bit samples rounded to 8 bits before blending.
  const Picture grey_alpha =
      test::make_picture(1, 1, 2, 8, [](uint32_t, uint32_t, int c) { return c == 0 ? 0u : 128u; });
  // Black at alpha 128 leaves 127/255 of the white, which is 127.
  EXPECT_EQ(flatten_on_white(grey_alpha)->rgb8(0, 0), (Picture::Rgb8{127, 127, 127}));
  const Picture deep = test::make_picture(
      1, 1, 4, 16, [](uint32_t, uint32_t, int c) { return c == 3 ? 65535u : 200u * 257u; });
  // 200 * 257 is 200 on the 16-bit scale, and alpha 65535 is opaque, so no white mixes in.
  EXPECT_EQ(flatten_on_white(deep)->rgb8(0, 0), (Picture::Rgb8{200, 200, 200}));
}

TEST(PictureOps, ResizeAndEncode) {
  const Picture photo = test::photo(300, 200, 3);
  // 151 is not half of 300, so the axes scale by slightly different factors and the requested size
  // must still come out exactly.
  auto small = resize_picture(photo, 151, 100);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width(), 151u);
  EXPECT_EQ(small->height(), 100u);
  auto jpeg = encode_jpeg(*small, 88);
  ASSERT_TRUE(jpeg);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(jpeg->data()),
                                       jpeg->size());
  EXPECT_EQ(sniff_image_format(bytes), ImageFormat::Jpeg);
  auto back = decode_image_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width(), 151u);
  // Only 8-bit RGB is encoded.
  EXPECT_FALSE(encode_jpeg(test::make_picture(2, 2, 4, 8, [](auto...) { return 7u; }), 88));
}

}  // namespace
}  // namespace qv::media
