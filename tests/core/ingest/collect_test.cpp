/*
 * Checks how an import folder is searched for pictures and then taken into the library. The first
 * tests call the search alone on a tree with links, odd names and other file types. The last one
 * ingests a whole folder, where a broken picture is skipped and a repeated one yields the asset
 * already stored.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/scratch_dir.h"
#include "core/assets/ingest.h"
#include "core/ingest/library_fixture.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::assets::collect_import_files;
using ::testing::UnorderedElementsAreArray;

// Works on the path text alone and resolves no links, so a file reached through a link keeps the
// link's name, as in linked/k.jpg.
std::vector<std::string> relative(const std::vector<fs::path>& files, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.lexically_relative(base).string());
  return out;
}

TEST(CollectImportFiles, PicturesOfEveryCaseInNestedAndLinkedFoldersButNothingElse) {
  ScratchDir dir;
  const fs::path root = dir / "import";
  for (const char* name : {"a.jpg", "b.JPEG", "c.Png", "d.gif", "e.bmp", "f.TIF", "g.tiff",
                           "h.webp", "nested/deeper/i.jpg", "nested/j.png", "outside/k.jpg"}) {
    // outside/k.jpg is written beside the import folder, so the search can reach it only through
    // the link made below.
    write_file(dir / (std::string(name).starts_with("outside") ? "" : "import") / name, "x");
  }
  for (const char* name : {"clip.mp4", "notes.txt", "noext", "nested/.hidden", "x.svg"}) {
    write_file(root / name, "x");
  }
  write_file(root / std::string("bad\xFF.\xFEjpg"), "x");  // extension not UTF-8
  fs::create_directories(root / "folder.jpg");             // a folder is never a file
  fs::create_directory_symlink(dir / "outside", root / "linked");
  // The link leads back to the root. The search must still end and must list each picture once.
  fs::create_directory_symlink(root, root / "nested" / "deeper" / "loop");  // a cycle
  fs::create_directory_symlink(root / "missing", root / "dangling");

  const auto files = collect_import_files(root);

  EXPECT_THAT(
      relative(files, root),
      UnorderedElementsAreArray({"a.jpg", "b.JPEG", "c.Png", "d.gif", "e.bmp", "f.TIF", "g.tiff",
                                 "h.webp", "nested/deeper/i.jpg", "nested/j.png", "linked/k.jpg"}));
}

TEST(CollectImportFiles, MissingFolderOrFileGivesNothing) {
  ScratchDir dir;
  write_file(dir / "single.jpg", "x");
  EXPECT_TRUE(collect_import_files(dir / "nope").empty());
  EXPECT_TRUE(collect_import_files(dir / "single.jpg").empty());
}

class IngestPathsTest : public LibraryTest {};

TEST_F(IngestPathsTest, NestedPicturesArriveAndACorruptOneIsOnlyLogged) {
  const fs::path root = scratch / "import";
  write_photo(root / "one.jpg", 200, 100, 1);
  write_photo(root / "sub" / "two.png", 150, 150, 2, ImageFormat::Png);
  write_file(root / "sub" / "corrupt.jpg", "not a jpeg at all");
  fs::copy_file(root / "one.jpg", root / "sub" / "one-again.jpg");

  const auto assets = core::assets::ingest_paths(paths, nullptr, *db, root);

  ASSERT_EQ(assets.size(), 3u) << "one, two and one-again (the stored one returned again)";
  std::vector<std::string> ids;
  for (const auto& a : assets) ids.push_back(a.id);
  // std::unique drops only neighbouring duplicates, so equal ids have to be brought together
  // first. Three ids with one repeated leave two.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()) - ids.begin(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 2);
}

}  // namespace
}  // namespace qv::test
