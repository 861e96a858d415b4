/*
 * Exercises copying, creating and moving files on real folders, with the rule that an existing
 * target is never replaced. The tests first let a call succeed or be refused, then read back the
 * contents and list the folder, so that a damaged target or a leftover temporary shows. The move
 * test needs two file systems, because a plain rename works only within one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/scratch_dir.h"
#include "support/files.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

TEST(CopyFileNoReplace, CopiesWholeAndNeverReplaces) {
  ScratchDir dir;
  std::string big(3 * 65536 + 17, '\0');
  // i * 7 alone repeats after 256 bytes. The shifted term makes bytes 65536 apart differ by 128,
  // so a 64 KiB block written in place of its neighbour would show. The 17 extra bytes leave a
  // short last piece.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  write_file(dir / "src" / "big.bin", big);
  // The copy does not make its target's parent folder, as the "gone" case below shows.
  fs::create_directories(dir / "dst");

  ASSERT_TRUE(files::copy_file_no_replace(files::real_file_env(), dir / "src" / "big.bin",
                                          dir / "dst" / "copy.bin"));
  EXPECT_EQ(read_file(dir / "dst" / "copy.bin"), big);

  write_file(dir / "dst" / "taken.bin", "keep me");
  auto refused = files::copy_file_no_replace(files::real_file_env(), dir / "src" / "big.bin",
                                             dir / "dst" / "taken.bin");
  ASSERT_FALSE(refused);
  // Stops the test here if the error carries no I/O part, since the next line dereferences the
  // pointer.
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->code, EEXIST);
  EXPECT_EQ(read_file(dir / "dst" / "taken.bin"), "keep me");

  auto missing =
      files::copy_file_no_replace(files::real_file_env(), dir / "src" / "nope", dir / "dst" / "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->code, ENOENT);
  auto no_folder = files::copy_file_no_replace(files::real_file_env(), dir / "src" / "big.bin",
                                               dir / "gone" / "x");
  ASSERT_FALSE(no_folder);

  // The two names are copy.bin and taken.bin; the refused and failed copies must add none.
  EXPECT_EQ(names_in(dir / "dst").size(), 2u) << "no temporary is left behind";
}

TEST(WriteNewFile, WritesWholeAndNeverReplaces) {
  ScratchDir dir;
  fs::create_directories(dir / "d");
  ASSERT_TRUE(files::write_new_file(files::real_file_env(), dir / "d" / "new.json", "{\"a\":1}"));
  EXPECT_EQ(read_file(dir / "d" / "new.json"), "{\"a\":1}");

  write_file(dir / "d" / "taken.json", "the user's");
  auto refused = files::write_new_file(files::real_file_env(), dir / "d" / "taken.json", "ours");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().io_error(), nullptr);
  EXPECT_EQ(refused.error().io_error()->code, EEXIST);
  EXPECT_EQ(read_file(dir / "d" / "taken.json"), "the user's");
  EXPECT_FALSE(files::write_new_file(files::real_file_env(), dir / "gone" / "x.json", "x"));

  EXPECT_EQ(names_in(dir / "d").size(), 2u) << "no temporary is left behind";
}

// Gives 0 when stat fails, so two unreadable paths compare as one device and the move test is
// skipped.
dev_t device_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_dev : 0;
}

TEST(RenameOrCopyFile, MovesWithinAndAcrossFileSystemsWithoutReplacing) {
  ScratchDir dir;
  // The shared-memory file system: another device than the temporary folder, as a rule.
  ScratchDir other("/dev/shm");
  ASSERT_FALSE(other.path().empty());
  // On a single device the moves below would not cross file systems, and the test would pass
  // without trying that path.
  if (device_of(other.path()) == device_of(dir.path())) GTEST_SKIP() << "one file system only";

  write_file(dir / "a.png", "A");
  write_file(dir / "b.png", "B");
  write_file(other / "c.png", "C");
  write_file(other / "d.png", "D");
  // One refusal within the file system and one across it: both routes must report EEXIST and leave
  // b.png as it was.
  const struct {
    fs::path from, to;
  } refused[] = {{dir / "a.png", dir / "b.png"}, {other / "c.png", dir / "b.png"}};
  for (const auto& c : refused) {
    auto r = files::rename_or_copy_file(files::real_file_env(), c.from, c.to);
    ASSERT_FALSE(r) << c.from;
    EXPECT_EQ(r.error().io_error()->code, EEXIST);
  }
  EXPECT_EQ(read_file(dir / "b.png"), "B");

  ASSERT_TRUE(files::rename_or_copy_file(files::real_file_env(), dir / "a.png", dir / "a2.png"));
  ASSERT_TRUE(files::rename_or_copy_file(files::real_file_env(), other / "c.png", dir / "c.png"));
  // Runs after the check of b.png above, because it moves that file away.
  ASSERT_TRUE(files::rename_or_copy_file(files::real_file_env(), dir / "b.png", other / "b.png"));
  EXPECT_EQ(read_file(dir / "a2.png"), "A");
  EXPECT_EQ(read_file(dir / "c.png"), "C");
  EXPECT_EQ(read_file(other / "b.png"), "B");
  EXPECT_FALSE(fs::exists(dir / "a.png"));
  EXPECT_FALSE(fs::exists(other / "c.png"));
  EXPECT_FALSE(fs::exists(dir / "b.png"));

  auto missing =
      files::rename_or_copy_file(files::real_file_env(), other / "gone.png", dir / "gone.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error()->code, ENOENT);
  // What remains is a2.png and c.png: a.png was renamed, b.png moved out, and the failed move made
  // nothing.
  EXPECT_EQ(names_in(dir.path()).size(), 2u) << "no temporary is left behind";
  EXPECT_EQ(read_file(other / "d.png"), "D");
}

}  // namespace
}  // namespace qv::test
