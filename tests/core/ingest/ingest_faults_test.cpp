// Ingest under a failing disk, and with the clock held still.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "common/faulty_file_env.h"
#include "core/assets/ingest.h"
#include "core/ingest/library_fixture.h"
#include "support/ids.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::assets::Asset;

// Made before the library, which is opened in them.
struct IngestSeams {
  FaultyFileEnv env;
  SettableClock clock{1'700'000'000};
};

class IngestFaults : protected IngestSeams, public LibraryTest {
 protected:
  IngestFaults() : LibraryTest(db::LibraryEnv{.files = &env, .clock = &clock}) {}

  Result<Asset> imported(const fs::path& p) {
    return core::assets::ingest_file(paths, nullptr, *db, p, false);
  }
  Result<Asset> generated(const fs::path& p) {
    return core::assets::ingest_generated_file(paths, nullptr, *db, p, std::nullopt, "generated",
                                               false);
  }

  // The asset holds the file's bytes and no thumbnail, on its row and under `thumbnails/`.
  void expect_kept_without_thumbnail(const Result<Asset>& asset, const std::string& bytes) {
    ASSERT_TRUE(asset) << format_app_error(asset.error());
    EXPECT_EQ(asset->thumb_path, std::nullopt);
    EXPECT_EQ(read_file(asset->store_path.value()), bytes);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM assets WHERE id = '" + asset->id + "' AND thumb_path IS NULL"),
        1);
    EXPECT_EQ(files_under(paths.thumbnails_dir), std::vector<fs::path>{});
  }
};

TEST_F(IngestFaults, FailedCopyIntoTheStoreLeavesNoFileAndNoRow) {
  const fs::path src = write_photo(scratch / "in" / "photo.jpg", 640, 480, 3);
  const std::string bytes = read_file(src);
  const std::vector<std::pair<const char*, std::function<Result<Asset>(const fs::path&)>>> kinds = {
      {"imported", [&](const fs::path& p) { return imported(p); }},
      {"generated", [&](const fs::path& p) { return generated(p); }}};

  for (const auto& fault : write_faults(bytes.size() / 2)) {
    for (const auto& [kind, ingest] : kinds) {
      SCOPED_TRACE(std::string(kind) + " / " + fault.name);
      fault.apply(env);
      const auto failed = ingest(src);
      env.heal();
      ASSERT_FALSE(failed);
      EXPECT_EQ(format_app_error(failed.error()),
                "io: " + IoError::from_errno(fault.code).display());
      EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
      EXPECT_EQ(files_under(paths.images_dir), std::vector<fs::path>{});
      EXPECT_EQ(files_under(paths.thumbnails_dir), std::vector<fs::path>{});
      EXPECT_EQ(read_file(src), bytes);
    }
  }

  // Writes cut short still make a whole copy.
  env.cut_writes_to(1000);
  const auto asset = imported(src);
  ASSERT_TRUE(asset) << format_app_error(asset.error());
  EXPECT_EQ(read_file(asset->store_path.value()), bytes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(files_under(paths.images_dir).size(), 1u);
}

// The thumbnail goes through the library's environment too. The disk filling up once the stored
// copy is whole (or part way into the thumbnail) costs only the thumbnail: the asset is kept
// without one, and no partial JPEG is left for a later look-up to serve.
TEST_F(IngestFaults, FailedThumbnailWriteKeepsTheAssetWithoutAThumbnail) {
  const std::vector<std::pair<const char*, std::function<Result<Asset>(const fs::path&)>>> kinds = {
      {"imported", [&](const fs::path& p) { return imported(p); }},
      {"generated", [&](const fs::path& p) { return generated(p); }}};
  const std::vector<std::pair<const char*, std::size_t>> room_for_thumbnail = {{"none", 0},
                                                                               {"part", 100}};

  int seed = 0;
  for (const auto& [kind, ingest] : kinds) {
    for (const auto& [room, extra] : room_for_thumbnail) {
      SCOPED_TRACE(std::string(kind) + " / room for the thumbnail: " + room);
      // New bytes each time, so no import finds an earlier one's asset.
      ++seed;
      const fs::path src =
          write_photo(scratch / "in" / (std::to_string(seed) + ".jpg"), 640, 480, seed);
      const std::string bytes = read_file(src);
      env.fail_writes_after(bytes.size() + extra, ENOSPC);
      const auto asset = ingest(src);
      env.heal();
      expect_kept_without_thumbnail(asset, bytes);
    }
  }
}

// The store's dated folder is made through the library's environment too. When the disk will
// not take it, the ingest fails with the disk's error and leaves no file, no folder and no row;
// once the disk is well, the same file goes in.
TEST_F(IngestFaults, StoreFolderThatCannotBeMadeFailsTheIngestCleanly) {
  const fs::path src = write_photo(scratch / "in" / "photo.jpg", 64, 48, 7);
  const std::vector<std::pair<const char*, std::function<Result<Asset>(const fs::path&)>>> kinds = {
      {"imported", [&](const fs::path& p) { return imported(p); }},
      {"generated", [&](const fs::path& p) { return generated(p); }}};

  for (const int err : {EIO, ENOSPC}) {
    for (const auto& [kind, ingest] : kinds) {
      SCOPED_TRACE(std::string(kind) + " / " + IoError::from_errno(err).display());
      env.fail_mkdirs_under(paths.images_dir, err);
      const auto failed = ingest(src);
      env.heal();
      ASSERT_FALSE(failed);
      EXPECT_EQ(format_app_error(failed.error()), "io: " + IoError::from_errno(err).display());
      EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
      EXPECT_EQ(names_in(paths.images_dir), std::vector<std::string>{});
      EXPECT_EQ(files_under(paths.thumbnails_dir), std::vector<fs::path>{});
    }
  }

  const auto asset = imported(src);
  ASSERT_TRUE(asset) << format_app_error(asset.error());
  EXPECT_EQ(fs::path(asset->store_path.value()).parent_path(), paths.images_dir / "2023" / "11");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
}

// A video's first frame is taken by a helper process, but its folder and its final name go
// through the library's environment. Either failing costs only the thumbnail: the asset is kept
// without one and nothing is left under thumbnails/ for a later look-up to serve.
TEST_F(IngestFaults, FailedVideoThumbnailKeepsTheAssetWithoutAThumbnail) {
  const std::vector<std::pair<const char*, std::function<Result<Asset>(const fs::path&)>>> kinds = {
      {"imported", [&](const fs::path& p) { return imported(p); }},
      {"generated", [&](const fs::path& p) { return generated(p); }}};
  // The folder fault comes first: all these ids share their first two characters, and so their
  // thumbnail folder, which needs no mkdir once it is there.
  struct Fault {
    const char* name;
    std::function<void()> apply;
    bool folder_made;
  };
  const std::vector<Fault> faults = {
      {"no room for its folder", [&] { env.fail_mkdirs_under(paths.thumbnails_dir, ENOSPC); },
       false},
      {"I/O error on its rename", [&] { env.fail_renames_into(paths.thumbnails_dir, EIO); }, true}};

  std::uint32_t width = 64;
  for (const auto& fault : faults) {
    for (const auto& [kind, ingest] : kinds) {
      SCOPED_TRACE(std::string(kind) + " / " + fault.name);
      // A new size each time, so no ingest finds an earlier one's asset.
      width += 16;
      const fs::path src =
          write_video(scratch / "in" / (std::to_string(width) + ".mp4"), width, 48);
      const std::string bytes = read_file(src);
      fault.apply();
      const auto asset = ingest(src);
      env.heal();
      expect_kept_without_thumbnail(asset, bytes);
      if (!fault.folder_made) EXPECT_EQ(names_in(paths.thumbnails_dir), std::vector<std::string>{});
    }
  }

  // The same road with a well disk does make the thumbnail.
  const auto asset = imported(write_video(scratch / "in" / "well.mp4", 48, 48));
  ASSERT_TRUE(asset) << format_app_error(asset.error());
  ASSERT_TRUE(asset->thumb_path);
  EXPECT_EQ(files_under(paths.thumbnails_dir), std::vector<fs::path>{*asset->thumb_path});
}

TEST_F(IngestFaults, NewAssetsTakeTheirTimeFromTheClock) {
  clock.set_unix_seconds(1'000'000'000);  // 2001-09-09 01:46:40 UTC

  const auto asset = imported(write_photo(scratch / "in" / "a.jpg", 64, 48, 1));
  ASSERT_TRUE(asset) << format_app_error(asset.error());
  EXPECT_EQ(asset->created_at, 1'000'000'000);
  EXPECT_EQ(fs::path(asset->store_path.value()).parent_path(), paths.images_dir / "2001" / "09");
  EXPECT_EQ(ids::ulid_time_ms(asset->id), 1'000'000'000'000u);

  const auto made = generated(write_photo(scratch / "in" / "b.png", 64, 48, 2, ImageFormat::Png));
  ASSERT_TRUE(made) << format_app_error(made.error());
  EXPECT_EQ(made->created_at, 1'000'000'000);
  EXPECT_EQ(made->file_mtime, 1'000'000'000);
}

}  // namespace
}  // namespace qv::test
