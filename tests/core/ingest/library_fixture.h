// A real library for the ingest tests: its folders and a migrated library.db in a private
// scratch folder, and photo-like picture files written with libvips.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "core/library/library_paths.h"
#include "db/database.h"
#include "media/image.h"

namespace qv::test {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::int64_t count(const std::string& sql);
  // Regular files below `dir`, recursively (none when it does not exist).
  static std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir);

  ScratchDir scratch;
  core::library::LibraryPaths paths;
  db::SharedDatabase db;
};

// A smooth photo-like picture whose content depends only on the relative position, so the same
// `seed` at another size is the same picture (a near-duplicate); different seeds differ.
media::Picture photo(uint32_t width, uint32_t height, int seed);

enum class Format { Jpeg, Png };
// Writes the picture (JPEG at quality 90), creating parent folders; fails the test on error.
void save_picture(const media::Picture& picture, const std::filesystem::path& path, Format format);
std::filesystem::path write_photo(const std::filesystem::path& path, uint32_t width,
                                  uint32_t height, int seed, Format format = Format::Jpeg);

// A short test video made with the real ffmpeg; fails the test when ffmpeg does.
std::filesystem::path write_video(const std::filesystem::path& path, uint32_t width,
                                  uint32_t height);

}  // namespace qv::test
