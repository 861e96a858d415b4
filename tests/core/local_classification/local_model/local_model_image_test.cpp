// The pictures the local model sees: checked with ImageMagick's `identify -verbose` on the
// decoded data URLs, and against thumbnails that lead outside the library.
#include "core/local_classification/local_model_image.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <memory>

#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "support/base64.h"
#include "support/runtime.h"

namespace qv::core::local_classification {
namespace {

namespace fs = std::filesystem;

// Follows a picture from thumbnail file to data URL and back. The tests write pictures into a
// temporary library, call `encode_thumbnail_data_url` directly or go through the database with
// `load`, and then inspect the decoded JPEG with ImageMagick or the project's own decoder. The
// refusal cases compare error texts, since a path outside the library, an oversized picture and a
// missing file each have their own.
std::string run_command(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
  return out;
}

// The JPEG behind a data URL, written to `file`.
void write_data_url(const std::string& url, const fs::path& file) {
  // A failed ASSERT returns from this helper only, and the calling test carries on. The prefix
  // must be checked first, because the decoding below cuts it off by length.
  ASSERT_TRUE(url.starts_with(kDataUrlPrefix)) << url.substr(0, 40);
  auto bytes = b64::decode(url.substr(kDataUrlPrefix.size()));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // Padded: the text is a whole number of quads.
  EXPECT_EQ((url.size() - kDataUrlPrefix.size()) % 4, 0u);
  test::write_file(file, std::string(bytes->begin(), bytes->end()));
}

class LocalModelImageTest : public ::testing::Test {
 protected:
  test::TestLibrary lib_;
  Runtime runtime_{1, 2};

  std::expected<std::string, std::string> load(const std::string& asset_id) {
    // `get()` blocks the test thread until the coroutine has finished, so the runtime has to run
    // it on a thread of its own. An exception thrown in the coroutine would surface here.
    return boost::asio::co_spawn(
               runtime_.executor(),
               load_asset_image_for_local_model(lib_.db(), lib_.paths(), asset_id),
               boost::asio::use_future)
        .get();
  }
};

TEST_F(LocalModelImageTest, ScalesToALongSideOf512AsJpegQuality75WithThreeChannels) {
  struct Case {
    std::uint32_t w, h;
    std::string geometry;
  };
  // The long side becomes 512 in both directions, so small pictures are enlarged: 300x150 grows to
  // 512x256. 4000x3000 gives 3000 * 512 / 4000 = 384. For 1x5000 the short side would come to
  // about 0.1 and is held at 1.
  const Case cases[] = {{300, 150, "512x256"},
                        {4000, 3000, "512x384"},
                        {1, 5000, "1x512"},
                        {480, 480, "512x512"},
                        {1000, 500, "512x256"}};
  for (const auto& c : cases) {
    // Files are named by width alone, so a new case needs a width not yet used or it overwrites an
    // earlier picture.
    const fs::path thumb = lib_.root() / "thumbnails" / ("t" + std::to_string(c.w) + ".png");
    test::write_photo(thumb, c.w, c.h, 3, test::ImageFormat::Png);
    auto url = encode_thumbnail_data_url(thumb, lib_.root());
    ASSERT_TRUE(url.has_value()) << c.geometry << ": " << url.error();
    const fs::path jpeg = lib_.dir() / ("out" + std::to_string(c.w) + ".jpg");
    write_data_url(*url, jpeg);
    const std::string info = run_command("identify -verbose '" + jpeg.string() + "'");
    // The offset after the size closes the number, so a height that merely begins with the same
    // digits does not match.
    EXPECT_NE(info.find("Geometry: " + c.geometry + "+0+0"), std::string::npos) << info;
    EXPECT_NE(info.find("Quality: 75"), std::string::npos) << c.geometry;
    EXPECT_NE(info.find("Colorspace: sRGB"), std::string::npos) << c.geometry;
    // The newline keeps "TrueColorAlpha" from matching.
    EXPECT_NE(info.find("Type: TrueColor\n"), std::string::npos) << c.geometry;
    EXPECT_EQ(run_command("identify -format '%[channels]' '" + jpeg.string() + "'"), "srgb")
        << c.geometry;
  }
}

TEST_F(LocalModelImageTest, ShrinkingAveragesAndAlphaIsDroppedNotBlended) {
  // Fully transparent pixels keep their stored colour: blending would whiten them.
  const auto rgba = test::make_picture(1024, 512, 4, 8, [](std::uint32_t x, std::uint32_t, int c) {
    if (c == 3) return 0u;
    if (c == 0) return (x % 2 == 0) ? 200u : 100u;  // alternating columns average to 150
    return 20u;
  });
  const fs::path thumb = lib_.root() / "thumbnails/alpha.png";
  test::save_picture(rgba, thumb, test::ImageFormat::Png);
  auto url = encode_thumbnail_data_url(thumb, lib_.root());
  ASSERT_TRUE(url.has_value()) << url.error();
  auto bytes = b64::decode(url->substr(kDataUrlPrefix.size()));
  ASSERT_TRUE(bytes.has_value());
  auto picture = media::decode_image_bytes(*bytes);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->bands(), 3);
  // The picture is halved to 512x256, so each result pixel covers one column of 200 and one of
  // 100. Picking a single column would give red near 200 or 100 instead of 150, and blending with
  // white would lift green and blue far above 20. The tolerance of 4 allows for JPEG loss.
  const auto px = picture->rgb8(256, 128);
  EXPECT_NEAR(px.r, 150, 4);
  EXPECT_NEAR(px.g, 20, 4);
  EXPECT_NEAR(px.b, 20, 4);
}

TEST_F(LocalModelImageTest, RefusesFilesOutsideTheLibraryAndOverTheDecodeLimits) {
  // A sibling whose name begins with the library's is not inside it.
  const fs::path sibling = lib_.root().parent_path() / (lib_.root().filename().string() + "2");
  test::write_photo(sibling / "a.jpg", 20, 20, 1);
  test::write_photo(lib_.dir() / "outside.jpg", 20, 20, 1);
  fs::create_directories(lib_.root() / "thumbnails");
  fs::create_symlink(lib_.dir() / "outside.jpg", lib_.root() / "thumbnails/link.jpg");
  // The last two paths begin with the library's own root, so they are refused only if links and
  // `..` are resolved before the comparison.
  const fs::path tricks[] = {sibling / "a.jpg", lib_.root() / "thumbnails/link.jpg",
                             lib_.root() / "thumbnails/../../outside.jpg"};
  for (const auto& path : tricks) {
    EXPECT_EQ(encode_thumbnail_data_url(path, lib_.root()).error(), "分类图片不在当前素材库内")
        << path;
  }
  // Past 8192 pixels a side, refused from the header with the decoder's text.
  const fs::path wide = lib_.root() / "thumbnails/wide.png";
  // Only the width is over the limit; one side is enough for a refusal.
  test::write_file(wide, test::black_png(9000, 10));
  auto refused = encode_thumbnail_data_url(wide, lib_.root());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("9000"), std::string::npos) << refused.error();
  // A missing file is the file system's text.
  auto missing = encode_thumbnail_data_url(lib_.root() / "thumbnails/none.png", lib_.root());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

// An asset without a thumbnail path and an id with no row give the same message, so a caller
// cannot tell the two apart.
TEST_F(LocalModelImageTest, LoadsByAssetIdFromTheDatabase) {
  const fs::path thumb = lib_.thumb_path("with");
  test::write_photo(thumb, 64, 48, 2);
  lib_.add_asset_row({.id = "with", .thumb_path = thumb.string()});
  lib_.add_asset_row({.id = "without"});
  auto loaded = load("with");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(loaded->starts_with(kDataUrlPrefix));
  EXPECT_EQ(load("without").error(), "图片已删除或缺少缩略图");
  EXPECT_EQ(load("no-such-asset").error(), "图片已删除或缺少缩略图");
}

}  // namespace
}  // namespace qv::core::local_classification
