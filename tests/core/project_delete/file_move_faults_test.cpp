// Moving an asset's file under a failing disk: a transfer that stops part way leaves nothing
// half written under a final name, so running it again finishes the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/faulty_file_env.h"
#include "common/test_library.h"
#include "core/file_workspace/moves.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;

std::vector<fs::path> files_below(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FileMoveFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    src = lib.add_asset("a");
    test::write_file(src, std::string(200'000, 'x') + "image of a");
    bytes = test::read_file(src);
    item = Item{"a", src, dst, fingerprint_file(src).value(), {}, 0};
  }
  Result<void> run() {
    auto conn = lib.db().lock();
    return move_side_record(conn, std::nullopt, {item});
  }
  void expect_moved() {
    const auto again = run();
    ASSERT_TRUE(again) << format_app_error(again.error());
    EXPECT_TRUE(test::read_file(dst) == bytes);
    EXPECT_TRUE(test::path_present(side));
    EXPECT_EQ(files_below(dst.parent_path()), (std::vector<fs::path>{side, dst}));
  }

  test::FaultyFileEnv env;
  test::TestLibrary lib{db::LibraryEnv{.files = &env}};
  fs::path src;
  const fs::path dst = lib.root() / "moved" / "a.png";
  const fs::path side = lib.root() / "moved" / ".quorvelle" / "a.json";
  std::string bytes;
  Item item;
};

TEST_F(FileMoveFaults, CopyThatFailsLeavesNoTargetAndRunsAgain) {
  for (const auto& fault : test::write_faults(bytes.size() / 2)) {
    SCOPED_TRACE(fault.name);
    fault.apply(env);
    const auto failed = run();
    env.heal();
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_app_error(failed.error()), "io: " + IoError::from_errno(fault.code).display());
    EXPECT_EQ(files_below(dst.parent_path()), std::vector<fs::path>{});
    EXPECT_TRUE(test::read_file(src) == bytes);
  }
  // The next run is not refused as "目标已有不同内容": no partial copy is in its way.
  expect_moved();
  EXPECT_TRUE(test::read_file(src) == bytes);
}

TEST_F(FileMoveFaults, SideRecordThatFailsKeepsTheVerifiedCopyAndRunsAgain) {
  env.fail_writes_after(bytes.size(), ENOSPC);  // the copy fits, its record does not
  const auto failed = run();
  env.heal();
  ASSERT_FALSE(failed);
  EXPECT_EQ(format_app_error(failed.error()), "io: No space left on device (os error 28)");
  EXPECT_EQ(files_below(dst.parent_path()), std::vector<fs::path>{dst});
  EXPECT_TRUE(test::read_file(dst) == bytes);
  expect_moved();
}

TEST_F(FileMoveFaults, ShortWritesStillMakeAWholeCopy) {
  env.cut_writes_to(777);
  expect_moved();
}

}  // namespace
}  // namespace qv::core::file_workspace
