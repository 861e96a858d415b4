// The ingest tests' fixture: the kit's library with the test's scratch folder, paths and
// database under their usual names, and the desktop program as the video helper.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/pictures.h"
#include "common/test_library.h"

namespace qv::test {

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest() : LibraryTest(db::LibraryEnv{}) {}
  // The library opened in `env`, which outlives the test.
  explicit LibraryTest(db::LibraryEnv env);

  std::int64_t count(const std::string& sql) { return lib.count(sql); }

  TestLibrary lib;
  const ScratchDir& scratch = lib.dir();
  core::assets::LibraryPaths& paths = lib.paths();
  // Reset to close the database while a child process works on it.
  db::SharedDatabase& db = lib.shared();
};

// A short test video made with the real ffmpeg; fails the test when ffmpeg does.
std::filesystem::path write_video(const std::filesystem::path& path, uint32_t width,
                                  uint32_t height);

}  // namespace qv::test
