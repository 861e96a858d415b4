/*
 * Checks the ingest of files made by a generator, which differs from an ordinary import. Each call
 * stores a new asset even for the same file, without a perceptual hash, and records the session,
 * source and hidden flag it was given. The colours are compared with values computed afresh from
 * the picture, or from the thumbnail for a video.
 */
#include <gtest/gtest.h>

#include "core/assets/ingest.h"
#include "core/ingest/library_fixture.h"
#include "media/colors.h"
#include "media/image.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::assets::Asset;
using core::assets::get_asset;
using core::assets::ingest_generated_file;

class GeneratedIngestTest : public LibraryTest {
 protected:
  Asset generate(const fs::path& p, std::optional<std::string> session = std::nullopt,
                 bool hidden = false) {
    auto a = ingest_generated_file(paths, nullptr, *db, p, session, "codex", hidden);
    EXPECT_TRUE(a) << format_app_error(a.error());
    return a ? *a : Asset{};
  }
};

TEST_F(GeneratedIngestTest, SameFileTwiceGivesTwoAssetsWithoutHashOrDuplicateTest) {
  const fs::path out = write_photo(scratch / "out" / "result.png", 640, 400, 1, ImageFormat::Png);
  const Asset a = generate(out, "S1", true);
  const Asset b = generate(out);

  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.store_path, b.store_path);
  EXPECT_EQ(read_file(*a.store_path), read_file(*b.store_path));
  EXPECT_EQ(a.name, "result");
  EXPECT_EQ(a.source, "codex");
  EXPECT_EQ(a.generation_session_id, "S1");
  EXPECT_TRUE(a.library_hidden);
  EXPECT_FALSE(b.generation_session_id);
  EXPECT_FALSE(b.library_hidden);
  EXPECT_FALSE(a.phash);
  // The file time is the time of the ingest and is not taken from the output file.
  EXPECT_EQ(a.file_mtime, a.created_at);
  EXPECT_EQ(a.reference_count, 0);
  ASSERT_TRUE(a.colors);
  auto decoded = media::decode_image_file(out);
  EXPECT_EQ(a.colors, media::colors_to_json(media::dominant_colors(*decoded)));
  auto thumb = media::decode_image_file(*a.thumb_path);
  ASSERT_TRUE(thumb);
  // The 640 by 400 picture is scaled by 0.75, which gives 480 by 300 and keeps its shape.
  EXPECT_EQ(thumb->width(), 480u);
  EXPECT_EQ(thumb->height(), 300u);
  // The first star opens the result and the second the optional row; the stored row must equal the
  // returned asset in full.
  EXPECT_EQ(**get_asset(*db, a.id), a);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT asset_id) FROM asset_colors"), 2);
}

TEST_F(GeneratedIngestTest, UndecodablePictureIsStillRecorded) {
  const fs::path out = scratch / "weird.jpg";
  write_file(out, "\xFF\xD8\xFF garbage that no decoder accepts");
  const Asset a = generate(out);
  EXPECT_EQ(a.ext, "jpg");
  // A picture that cannot be decoded has width 0 and neither thumbnail nor colours, but its file
  // is kept.
  EXPECT_EQ(a.width, 0);
  EXPECT_FALSE(a.thumb_path);
  EXPECT_FALSE(a.colors);
  EXPECT_TRUE(fs::exists(*a.store_path));
}

TEST_F(GeneratedIngestTest, VideoColoursComeFromItsThumbnail) {
  const fs::path clip = write_video(scratch / "gen.mp4", 256, 144);
  const Asset a = generate(clip);
  ASSERT_TRUE(a.thumb_path);
  auto frame = media::decode_image_file(*a.thumb_path);
  ASSERT_TRUE(frame);
  EXPECT_EQ(a.colors, media::colors_to_json(media::dominant_colors(*frame)));
  EXPECT_FALSE(a.phash);
  EXPECT_GT(*a.duration, 0.0);
}

}  // namespace
}  // namespace qv::test
