#include <gtest/gtest.h>

#include <filesystem>

#include "common/scratch_dir.h"
#include "support/files.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A source that can be read and copied but never deleted, even by root: a file of /proc. The
// move copies it to another file system and fails to remove it; the copy is taken back, so the
// file is never left at both paths, and the removal's error comes back.
TEST(RenameOrCopyFile, ASourceThatCannotBeRemovedLeavesNoCopyBehind) {
  ScratchDir dir;
  const fs::path source = "/proc/self/cmdline";
  if (!fs::exists(source)) GTEST_SKIP() << "no /proc";
  auto r = files::rename_or_copy_file(files::real_file_env(), source, dir / "cmdline");
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_NE(r.error().io_error()->code, EXDEV);
  EXPECT_NE(r.error().io_error()->code, ENOENT);
  EXPECT_FALSE(fs::exists(dir / "cmdline"));
  EXPECT_TRUE(fs::is_empty(dir.path())) << "no temporary is left behind";
}

}  // namespace
}  // namespace qv::test
