// The pictures the judges see, made from real files: the library bound, the decode limits, the
// EXIF orientation, the fit into 512 x 512 on white and the JPEG quality.
#include "core/labels/cloud/judging_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "media/image.h"

namespace qv::core::labels::cloud {
namespace {

namespace fs = std::filesystem;
using test::ImageFormat;

media::Picture decode(const std::string& jpeg) {
  auto p = media::decode_image_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
  // ASSERT cannot be used in a function that returns a value, so a failed decode is recorded here
  // and an empty picture goes back to the caller.
  EXPECT_TRUE(p);
  return p ? *p : media::Picture();
}

void write(const fs::path& path, const std::string& bytes) {
  // Parent folders are made on demand. The stream is a temporary that closes at the end of its
  // statement, so the bytes are on file before the caller reads them.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The JPEG with an EXIF block recording `orientation` right after its start marker.
std::string with_orientation(const std::string& jpeg, std::uint8_t orientation) {
  // Each piece gives its length because a string built from a bare literal would stop at the first
  // zero byte. The pieces are a big-endian TIFF header pointing to offset 8, a count of one entry,
  // the entry for tag 0x0112 (orientation) holding one 16-bit value, and a zero offset meaning
  // that no further directory follows. Together they take 26 bytes.
  const std::string tiff = std::string("MM\0\x2a\0\0\0\x08", 8) + std::string("\0\x01", 2) +
                           std::string("\x01\x12\0\x03\0\0\0\x01\0", 9) +
                           std::string(1, static_cast<char>(orientation)) + std::string("\0\0", 2) +
                           std::string("\0\0\0\0", 4);
  const std::string payload = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment length counts its own two bytes but not the marker: 6 + 26 + 2 = 34, written
  // high byte first as 00 22.
  const std::size_t length = payload.size() + 2;
  std::string segment = "\xFF\xE1";
  segment += static_cast<char>(length >> 8);
  segment += static_cast<char>(length & 0xFF);
  return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

// JPEG is lossy and scaling mixes neighbouring pixels, so colours are compared per channel with
// some room: with the default tolerance, 215 still passes for 255.
bool near(media::Picture::Rgb8 px, int r, int g, int b, int tolerance = 40) {
  return std::abs(px.r - r) <= tolerance && std::abs(px.g - g) <= tolerance &&
         std::abs(px.b - b) <= tolerance;
}

// The library is a subfolder of the scratch folder, which leaves room beside it for the files that
// must count as outside.
class JudgingImage : public ::testing::Test {
 protected:
  // The constructor body runs after scratch has been built, so root() is usable here. Creating the
  // thumbnails folder creates the library root as well.
  JudgingImage() { fs::create_directories(root() / "thumbnails"); }
  fs::path root() const { return scratch.path() / "library"; }
  fs::path thumb(const std::string& name) const { return root() / "thumbnails" / name; }
  test::ScratchDir scratch;
};

TEST_F(JudgingImage, WidePictureIsCentredOnWhiteAtQualitySeventyFive) {
  const auto path = thumb("wide.png");
  test::save_picture(test::solid(4000, 1000, 0, 0, 0), path, ImageFormat::Png);
  auto jpeg = prepare_judging_image(root(), path);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const auto picture = decode(*jpeg);
  ASSERT_EQ(picture.width(), 512u);
  ASSERT_EQ(picture.height(), 512u);
  // 4000 x 1000 shrinks by 512/4000 to 512 x 128, leaving 192 white rows above and 192 below, so
  // black fills rows 192 to 319. Both edges fall on multiples of 8, the JPEG block size, so no
  // block mixes black and white and the bounds can be this tight.
  EXPECT_GE(picture.rgb8(256, 191).r, 250);
  EXPECT_LE(picture.rgb8(256, 192).r, 10);
  EXPECT_LE(picture.rgb8(256, 319).r, 10);
  EXPECT_GE(picture.rgb8(256, 320).r, 250);
  EXPECT_GE(picture.rgb8(0, 0).g, 250);
}

// ImageMagick's own reading of the file: the size and the quality its tables encode.
TEST_F(JudgingImage, IdentifyReadsFiveHundredTwelveSquareAtQualitySeventyFive) {
  // The check needs ImageMagick's command line tool and is skipped where the shell cannot find it.
  if (std::system("command -v identify >/dev/null 2>&1") != 0) GTEST_SKIP() << "no identify";
  const auto path = thumb("photo.jpg");
  test::write_photo(path, 4000, 1000, 3);
  auto jpeg = prepare_judging_image(root(), path);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const auto out = scratch.path() / "judging.jpg";
  write(out, *jpeg);
  const auto report = scratch.path() / "identify.txt";
  // The quotes keep a path with blanks in one piece for the shell. The result goes through a file
  // because std::system returns only the exit status.
  const std::string command =
      "identify -format '%w %h %Q' '" + out.string() + "' > '" + report.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(report);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "512 512 75");
}

TEST_F(JudgingImage, SmallPicturesGrowAndAlphaBlendsOverWhite) {
  const auto path = thumb("dot.png");
  // Left half opaque blue, right half fully transparent.
  test::save_picture(test::make_picture(4, 2, 4, 8,
                                        [](std::uint32_t x, std::uint32_t, int c) -> std::uint32_t {
                                          // The colour is blue in both halves and only alpha
                                          // differs, so dropping the alpha channel instead of
                                          // blending would leave the right half blue.
                                          if (c == 3) return x < 2 ? 255 : 0;
                                          return c == 2 ? 255 : 0;
                                        }),
                     path, ImageFormat::Png);
  auto jpeg = prepare_judging_image(root(), path);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const auto picture = decode(*jpeg);
  // 4 x 2 grows by 128 to 512 x 256 and covers rows 128 to 383. Column 100 comes from source
  // column 0, which is opaque, and column 400 from source column 3, which is transparent.
  EXPECT_TRUE(near(picture.rgb8(100, 256), 0, 0, 255));
  EXPECT_TRUE(near(picture.rgb8(400, 256), 255, 255, 255));
  EXPECT_TRUE(near(picture.rgb8(256, 100), 255, 255, 255)) << "above the 512 x 256 picture";
}

TEST_F(JudgingImage, ExifOrientationIsApplied) {
  // Red on the left, blue on the right; orientation 6 turns it a quarter clockwise.
  const auto source =
      test::make_picture(40, 20, 3, 8, [](std::uint32_t x, std::uint32_t, int c) -> std::uint32_t {
        if (x < 20) return c == 0 ? 255 : 0;
        return c == 2 ? 255 : 0;
      });
  const auto path = thumb("turned.jpg");
  // Only the tag says that the picture is turned; the stored pixels stay 40 x 20 with red on the
  // left.
  write(path, with_orientation(test::encode_picture(source, ImageFormat::Jpeg), 6));
  auto jpeg = prepare_judging_image(root(), path);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const auto picture = decode(*jpeg);
  // Turned clockwise, the left edge becomes the top, so 20 x 40 grows to 256 x 512 with red above
  // blue, in columns 128 to 383. Without the turn the picture would cover rows 128 to 383 only,
  // and rows 100 and 400 would be white.
  EXPECT_TRUE(near(picture.rgb8(256, 100), 255, 0, 0));
  EXPECT_TRUE(near(picture.rgb8(256, 400), 0, 0, 255));
  EXPECT_TRUE(near(picture.rgb8(50, 256), 255, 255, 255)) << "the upright picture is 256 wide";
}

TEST_F(JudgingImage, RefusalsCarryTheirOwnTexts) {
  const auto outside = scratch.path() / "elsewhere" / "x.png";
  // This is a picture that could be decoded, so the refusal has to come from its location.
  test::save_picture(test::solid(8, 8, 1, 2, 3), outside, ImageFormat::Png);
  EXPECT_EQ(prepare_judging_image(root(), outside).error(), "分类图片不在当前素材库内");
  // A link inside the library that leads out of it is judged by where it leads.
  fs::create_symlink(outside, thumb("link.png"));
  EXPECT_EQ(prepare_judging_image(root(), thumb("link.png")).error(), "分类图片不在当前素材库内");
  // A sibling folder whose name starts like the root is not inside it.
  const auto sibling = scratch.path() / "library-old" / "y.png";
  test::save_picture(test::solid(8, 8, 1, 2, 3), sibling, ImageFormat::Png);
  EXPECT_EQ(prepare_judging_image(root(), sibling).error(), "分类图片不在当前素材库内");

  // A missing file inside the library reports the system's own message, not the text for a file
  // outside.
  const auto missing = prepare_judging_image(root(), thumb("gone.png"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();

  // The side limit is inclusive: 8192 passes and 8193 does not.
  write(thumb("wide.png"), test::black_png(8193, 4));
  EXPECT_FALSE(prepare_judging_image(root(), thumb("wide.png")));
  write(thumb("edge.png"), test::black_png(8192, 4));
  EXPECT_TRUE(prepare_judging_image(root(), thumb("edge.png")));
  // 8192 x 8192 RGBA is 256 MiB: within the side limit, beyond the bytes.
  write(thumb("big.png"), test::png_header_only(8192, 8192));
  EXPECT_FALSE(prepare_judging_image(root(), thumb("big.png")));
  // The name ends in .png but the content is plain text, so the extension alone does not get a
  // file accepted.
  write(thumb("text.png"), "not a picture");
  EXPECT_FALSE(prepare_judging_image(root(), thumb("text.png")));
}

}  // namespace
}  // namespace qv::core::labels::cloud
