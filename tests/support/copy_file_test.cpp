#include <gtest/gtest.h>

#include <filesystem>

#include "common/scratch_dir.h"
#include "support/files.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CopyFileNoReplace, CopiesWholeAndNeverReplaces) {
  ScratchDir dir;
  std::string big(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  write_file(dir / "src" / "big.bin", big);
  fs::create_directories(dir / "dst");

  ASSERT_TRUE(files::copy_file_no_replace(dir / "src" / "big.bin", dir / "dst" / "copy.bin"));
  EXPECT_EQ(read_file(dir / "dst" / "copy.bin"), big);

  write_file(dir / "dst" / "taken.bin", "keep me");
  auto refused = files::copy_file_no_replace(dir / "src" / "big.bin", dir / "dst" / "taken.bin");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->code, EEXIST);
  EXPECT_EQ(read_file(dir / "dst" / "taken.bin"), "keep me");

  auto missing = files::copy_file_no_replace(dir / "src" / "nope", dir / "dst" / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->code, ENOENT);
  auto no_folder = files::copy_file_no_replace(dir / "src" / "big.bin", dir / "gone" / "x");
  ASSERT_FALSE(no_folder);

  EXPECT_EQ(entries(dir / "dst"), 2u) << "no temporary is left behind";
}

TEST(WriteNewFile, WritesWholeAndNeverReplaces) {
  ScratchDir dir;
  fs::create_directories(dir / "d");
  ASSERT_TRUE(files::write_new_file(dir / "d" / "new.json", "{\"a\":1}"));
  EXPECT_EQ(read_file(dir / "d" / "new.json"), "{\"a\":1}");

  write_file(dir / "d" / "taken.json", "the user's");
  auto refused = files::write_new_file(dir / "d" / "taken.json", "ours");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->code, EEXIST);
  EXPECT_EQ(read_file(dir / "d" / "taken.json"), "the user's");
  EXPECT_FALSE(files::write_new_file(dir / "gone" / "x.json", "x"));

  EXPECT_EQ(entries(dir / "d"), 2u) << "no temporary is left behind";
}

}  // namespace
}  // namespace qv::test
