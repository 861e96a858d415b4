// The sample-picture hook: only the shipped pictures themselves are samples.
#include "core/assets/sample_assets.h"

#include <gtest/gtest.h>

#include "common/build_paths.h"
#include "common/pictures.h"
#include "common/test_library.h"
#include "support/files.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;

// The tests only copy out of this folder and put their own files into the library's scratch
// directory.
const fs::path kSamples = fs::path(QV_SOURCE_DIR) / "resources" / "samples";

class SampleAssetTest : public ::testing::Test {
 protected:
  test::TestLibrary lib_;
  // Reads the row back after inserting it, because reset_sample_asset takes the asset as an object
  // beside the database and updates that too.
  Asset add(const std::string& id) {
    lib_.add_asset_row({.id = id});
    exec_caption(id);
    return *get_asset(lib_.db(), id).value();
  }
  // Adds a generation_meta row as well as the caption, so a reset meets an earlier row of each
  // kind. The ids derive from the asset id, so calling it twice for one asset would repeat them.
  void exec_caption(const std::string& id) {
    lib_.exec("INSERT INTO analyses(id,asset_id,kind,payload) VALUES('old-" + id + "','" + id +
              "','caption','{}')");
    lib_.exec("INSERT INTO analyses(id,asset_id,kind,payload) VALUES('gen-" + id + "','" + id +
              "','generation_meta','{}')");
  }
};

TEST_F(SampleAssetTest, TheShippedPictureBecomesItsSampleAgainAndAgain) {
  auto asset = add("a1");
  const auto file = lib_.dir().path() / "preset-13.png";
  fs::copy_file(kSamples / "preset-13.png", file);
  // The second round starts from an asset that is already reset. It must report true again, and
  // the counts of 1 below show that it adds no second row.
  for (int round = 0; round < 2; ++round) {
    auto reset = reset_sample_asset(lib_.db(), file, asset);
    ASSERT_TRUE(reset) << format_app_error(reset.error());
    EXPECT_TRUE(*reset);
  }
  // The object passed in has to carry the same new values as the database row, or the caller would
  // go on with the old name and source.
  EXPECT_EQ(asset.name, "阶前倩影");
  EXPECT_EQ(asset.source, "codex");
  EXPECT_EQ(asset.generation_session_id, "019ff948-67cd-78e2-a9c6-0c5f4b2c465b");
  EXPECT_EQ(lib_.text("SELECT name||'|'||source||'|'||origin_path FROM assets WHERE id='a1'"),
            "阶前倩影|codex|" + file.string());
  EXPECT_EQ(
      lib_.count("SELECT COUNT(*) FROM analyses WHERE asset_id='a1' AND "
                 "kind='generation_meta' AND provider='codex' AND "
                 "json_extract(payload,'$.session_id')='019ff948-67cd-78e2-a9c6-0c5f4b2c465b'"),
      1);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE asset_id='a1' AND kind='caption'"), 1);

  // A caption sample under another extension still matches its entry by stem.
  auto other = add("a2");
  // WebP bytes under a .jpg name: the stem preset-03 finds the entry and the contents still match
  // it.
  const auto renamed = lib_.dir().path() / "preset-03.jpg";
  fs::copy_file(kSamples / "preset-03.webp", renamed);
  ASSERT_TRUE(reset_sample_asset(lib_.db(), renamed, other).value());
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE asset_id='a2' AND kind='caption' AND "
                       "json_array_length(payload,'$.sections')=11 AND provider='extension'"),
            1);
  // This sample has a caption and no generation session, so the column must be null.
  EXPECT_EQ(
      lib_.count("SELECT COUNT(*) FROM assets WHERE id='a2' AND generation_session_id IS NULL"), 1);
}

TEST_F(SampleAssetTest, AUsersOwnPictureWithASampleNameStaysHers) {
  auto asset = add("mine");
  const auto before = lib_.text("SELECT name||source FROM assets WHERE id='mine'");
  // The names cover a match by stem, an exact name, a different case and a number with no sample.
  // The picture is drawn by the test, so its contents match no sample.
  for (const char* name : {"preset-03.jpg", "preset-03.webp", "Preset-13.png", "preset-99.png"}) {
    const auto file = lib_.dir().path() / name;
    test::write_photo(file, 16, 12, 7, test::ImageFormat::Png);
    auto reset = reset_sample_asset(lib_.db(), file, asset);
    ASSERT_TRUE(reset);
    // Not being a sample is a normal answer of false, not an error, and leaves the row and both
    // analyses as they were.
    EXPECT_FALSE(*reset) << name;
  }
  EXPECT_EQ(lib_.text("SELECT name||source FROM assets WHERE id='mine'"), before);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM analyses WHERE asset_id='mine'"), 2);
}

}  // namespace
}  // namespace qv::core::assets
