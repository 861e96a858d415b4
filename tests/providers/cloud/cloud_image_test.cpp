/*
 * Checks how a reference picture on disk becomes the JPEG sent to the cloud: which pictures the
 * strict checks refuse, how large ones shrink, what the encoder writes and how transparency is
 * filled. The fixture writes pictures into a scratch folder and hands them to the converter, and
 * decode() reads the result back for measuring. The asynchronous wrappers around the converter and
 * the writing of the reference manifest are tested at the end.
 */
#include "providers/cloud/cloud_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "media/image.h"
#include "support/base64.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;

// A failed decode is recorded and an empty picture returned, so the caller's size checks go on and
// fail instead of reading a missing result.
media::Picture decode(const std::string& jpeg) {
  auto p = media::decode_image_bytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()));
  EXPECT_TRUE(p) << (p ? "" : format_app_error(p.error()));
  return p ? *p : media::Picture();
}

class CloudImagePreparation : public ::testing::Test {
 protected:
  fs::path picture(std::uint32_t w, std::uint32_t h, const std::string& name = "p.png") {
    return test::write_photo(scratch / name, w, h, 5, test::ImageFormat::Png);
  }
  std::string failure(const fs::path& path, bool strict) {
    auto r = convert_reference_image(path, strict);
    if (r) return "ok";
    EXPECT_EQ(r.error().kind(), AppError::Kind::Cloud);
    return r.error().text();
  }
  test::ScratchDir scratch;
};

TEST_F(CloudImagePreparation, StrictChecksRefuseSmallAndNarrowPicturesSizeFirst) {
  struct Case {
    std::uint32_t w, h;
    bool strict;
    std::string want;  // "ok", or the refusal after the path
  };
  const std::string small = " 尺寸过小，宽高都必须大于 14 像素";
  const std::string ratio = " 宽高比超出方舟支持范围（1:3–3:1）";
  // 15 by 45 is exactly 1:3 and passes; 15 by 46 is just beyond. 14 by 500 breaks both rules and
  // must report the size, which shows that the size is checked first.
  const Case cases[] = {
      {15, 45, true, "ok"},  {45, 15, true, "ok"},   {15, 46, true, ratio},
      {46, 15, true, ratio}, {14, 500, true, small}, {15, 14, true, small},
      {15, 46, false, "ok"}, {8, 8, false, "ok"},    {4000, 100, false, "ok"},
  };
  for (const auto& c : cases) {
    const fs::path p = picture(c.w, c.h, std::to_string(c.w) + "x" + std::to_string(c.h) + ".png");
    const std::string got = failure(p, c.strict);
    EXPECT_EQ(got, c.want == "ok" ? "ok" : "参考图 " + p.string() + c.want)
        << c.w << "x" << c.h << (c.strict ? " strict" : "");
  }
}

TEST_F(CloudImagePreparation, LargePicturesAreScaledToFitSixteenHundred) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // The expected sizes fit a short side cut down to whole pixels, with the long side following
  // from it: 1000 by 3000 gives 533.3, so 533, and 3 times 533 is 1599. For 1601 by 2 the height
  // falls to 1 and the width is 800.5, rounded to 801. Pictures that already fit are not enlarged.
  const Case cases[] = {{4000, 1000, 1600, 400}, {4000, 100, 1600, 40},    {1601, 2, 801, 1},
                        {1000, 3000, 533, 1599}, {1600, 1200, 1600, 1200}, {8, 8, 8, 8}};
  for (const auto& c : cases) {
    auto jpeg = convert_reference_image(picture(c.w, c.h), false);
    ASSERT_TRUE(jpeg) << format_app_error(jpeg.error());
    const auto out = decode(*jpeg);
    EXPECT_EQ(out.width(), c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height(), c.want_h) << c.w << "x" << c.h;
  }
}

// Walks the JPEG's markers: baseline only, three components at full resolution, and the
// luminance table of quality 88 (the standard one scaled to 24 %).
TEST_F(CloudImagePreparation, TheResultIsABaselineFullChromaJpegAtQualityEightyEight) {
  auto jpeg = convert_reference_image(picture(64, 48), false);
  ASSERT_TRUE(jpeg);
  const auto* b = reinterpret_cast<const uint8_t*>(jpeg->data());
  ASSERT_GE(jpeg->size(), 4u);
  ASSERT_EQ(b[0], 0xFF);
  ASSERT_EQ(b[1], 0xD8);
  bool saw_sof0 = false, saw_luma = false;
  std::size_t i = 2;
  // Stops at the start of scan, FF DA, because the compressed data after it is not made of
  // segments with lengths. The size test keeps the four header bytes inside the buffer.
  while (i + 4 <= jpeg->size() && b[i] == 0xFF && b[i + 1] != 0xDA) {
    const uint8_t marker = b[i + 1];
    const std::size_t len = (b[i + 2] << 8) | b[i + 3];
    const uint8_t* seg = b + i + 4;
    EXPECT_FALSE(marker == 0xC1 || marker == 0xC2) << "not baseline";
    if (marker == 0xC0) {
      saw_sof0 = true;
      EXPECT_EQ(seg[0], 8);  // sample precision
      ASSERT_EQ(seg[5], 3);  // components
      // Each component has three bytes from seg[6]: its id, its sampling factors and its
      // quantization table. 0x11 means one by one, so chroma is not reduced.
      for (int c = 0; c < 3; ++c) EXPECT_EQ(seg[6 + c * 3 + 1], 0x11) << "component " << c;
    }
    if (marker == 0xDB && (seg[0] & 0x0F) == 0) {
      saw_luma = true;
      // The first entries of the standard luminance table in zig-zag order.
      const int standard[8] = {16, 11, 12, 14, 12, 10, 16, 14};
      for (int k = 0; k < 8; ++k) {
        // Quality 88 scales by 200 - 2 * 88 = 24 percent, rounded: 16 becomes 434 / 100, so 4, and
        // 11 becomes 314 / 100, so 3.
        EXPECT_EQ(seg[1 + k], std::max(1, (24 * standard[k] + 50) / 100)) << "entry " << k;
      }
    }
    // The length counts its own two bytes but not the two of the marker.
    i += 2 + len;
  }
  EXPECT_TRUE(saw_sof0);
  EXPECT_TRUE(saw_luma);
}

TEST_F(CloudImagePreparation, TransparencyBecomesWhite) {
  const fs::path p = scratch / "clear.png";
  // Fully clear pixels over a dark colour of 10: an encoder that merely dropped the alpha would
  // give near black.
  test::save_picture(
      test::make_picture(32, 32, 4, 8, [](auto, auto, int c) { return c == 3 ? 0u : 10u; }), p,
      test::ImageFormat::Png);
  auto jpeg = convert_reference_image(p, true);
  ASSERT_TRUE(jpeg);
  const auto out = decode(*jpeg);
  EXPECT_EQ(out.bands(), 3);
  const auto px = out.rgb8(16, 16);
  EXPECT_GE(px.r, 253);
  EXPECT_GE(px.g, 253);
  EXPECT_GE(px.b, 253);
}

TEST_F(CloudImagePreparation, FilesAreReadByTheirContentNotTheirName) {
  // A PNG named .jpg is read as a PNG.
  const fs::path disguised = picture(40, 30, "really_png.jpg");
  EXPECT_EQ(failure(disguised, true), "ok");
  // Text named .png cannot be decoded; a missing file cannot be read.
  const fs::path text = scratch / "notes.png";
  // The temporary stream closes at the end of the statement, so the words are on disk before they
  // are read.
  std::ofstream(text) << "just some words";
  const std::string bad = failure(text, false);
  EXPECT_TRUE(bad.starts_with("解析图片 " + text.string() + " 失败: ")) << bad;
  const fs::path gone = scratch / "gone.png";
  const std::string missing = failure(gone, false);
  EXPECT_TRUE(missing.starts_with("读取图片 " + gone.string() + " 失败: ")) << missing;
}

TEST_F(CloudImagePreparation, PreparedEntriesAreJpegWhateverTheInput) {
  Runtime rt{1, 2};
  for (auto format : {test::ImageFormat::Png, test::ImageFormat::Webp, test::ImageFormat::Jpeg}) {
    // The names carry no extension, so the format can be told from the content alone.
    const fs::path p =
        test::write_photo(scratch / ("in" + std::to_string(int(format))), 50, 40, 1, format);
    auto entry = test::run_task(rt, prepare_reference_images(p, true));
    ASSERT_TRUE(entry) << format_app_error(entry.error());
    EXPECT_EQ(entry->mime, "image/jpeg");
    auto bytes = b64::decode(entry->base64);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(media::sniff_image_format(*bytes), media::ImageFormat::Jpeg);
    EXPECT_EQ(json::write_json(*entry).begin().key(), "base64");
  }
  // The agent wrapper refuses with the strict checks and hands over the bytes themselves.
  auto narrow = test::run_task(rt, prepare_agent_reference_images(picture(15, 46)));
  ASSERT_FALSE(narrow);
  EXPECT_TRUE(narrow.error().text().ends_with("宽高比超出方舟支持范围（1:3–3:1）"));
  auto bytes = test::run_task(rt, prepare_agent_reference_images(picture(20, 20)));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(decode(*bytes).width(), 20u);
  rt.shutdown();
}

TEST(ReferenceManifest, WritesTheMemberCompactlyInItsOrder) {
  std::string out = "{\"runId\":\"r\"";
  // The last argument says whether this is the object's first member; false puts a comma before
  // it. An empty list still writes its array.
  write_reference_manifest(
      {{"a1", "t\"1", 0, "image/jpeg", 12, "ab"}, {"a2", "t2", 1, "image/jpeg", 34, "cd"}}, out,
      false);
  out += '}';
  EXPECT_EQ(out, R"({"runId":"r","references":[{"artifactId":"a1","token":"t\"1","ordinal":0,)"
                 R"("mime":"image/jpeg","bytes":12,"sha256":"ab"},{"artifactId":"a2","token":"t2",)"
                 R"("ordinal":1,"mime":"image/jpeg","bytes":34,"sha256":"cd"}]})");
  std::string first = "{";
  write_reference_manifest({}, first, true);
  EXPECT_EQ(first, R"({"references":[])");
}

}  // namespace
}  // namespace qv::providers::cloud
