// The whole-file helpers under a failing disk: each reports the failure and leaves either no
// file or the old one under the final name, and no temporary beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/error_text.h"
#include "common/faulty_file_env.h"
#include "common/scratch_dir.h"
#include "support/files.h"

namespace qv::files {
namespace {

namespace fs = std::filesystem;
using test::FaultyFileEnv;
using test::names_in;
using test::read_file;
using test::ScratchDir;
using test::write_file;

constexpr std::size_t kFits = 100'000;

// Longer than the copy buffer and than what fits, so a fault lands in the middle.
std::string payload() {
  std::string bytes(3 * kFits, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 8));
  return bytes;
}

using test::io_code;

// One helper that makes the file "out/target" from `bytes` through `env`, and what "out" held
// before it ran ("" for no file at the target).
struct WholeFileWrite {
  const char* name;
  std::function<Result<void>(FileEnv& env, const fs::path& target, const std::string& bytes)> run;
  std::string before;
};

const std::vector<WholeFileWrite>& whole_file_writes() {
  static const std::vector<WholeFileWrite> kWrites = {
      {"write_new_file",
       [](FileEnv& e, const fs::path& t, const std::string& b) { return write_new_file(e, t, b); },
       ""},
      {"copy_file_no_replace",
       [](FileEnv& e, const fs::path& t, const std::string& b) {
         const fs::path source = t.parent_path().parent_path() / "source.bin";
         write_file(source, b);
         return copy_file_no_replace(e, source, t);
       },
       ""},
      {"atomic_write_file",
       [](FileEnv& e, const fs::path& t, const std::string& b) {
         return atomic_write_file(e, t, b);
       },
       "old"},
      {"atomic_write_file_unique_tmp",
       [](FileEnv& e, const fs::path& t, const std::string& b) {
         return atomic_write_file_unique_tmp(e, t, b);
       },
       "old"},
  };
  return kWrites;
}

TEST(FileFaults, FailedWritesReportTheErrorAndLeaveNoPartialFile) {
  const std::string bytes = payload();
  for (const auto& fault : test::write_faults(kFits)) {
    for (const auto& op : whole_file_writes()) {
      SCOPED_TRACE(std::string(op.name) + " / " + fault.name);
      ScratchDir dir;
      const fs::path target = dir / "out" / "target";
      fs::create_directories(target.parent_path());
      if (!op.before.empty()) write_file(target, op.before);
      const auto before = names_in(target.parent_path());

      FaultyFileEnv env;
      fault.apply(env);
      const auto failed = op.run(env, target, bytes);
      ASSERT_FALSE(failed);
      EXPECT_EQ(io_code(failed), fault.code) << format_app_error(failed.error());
      EXPECT_EQ(names_in(target.parent_path()), before) << "no temporary is left behind";
      if (op.before.empty()) {
        EXPECT_FALSE(fs::exists(target));
      } else {
        EXPECT_EQ(read_file(target), op.before);
      }

      // Once the disk works again, the same call succeeds: nothing left over is in its way.
      env.heal();
      if (!op.before.empty()) write_file(target, op.before);
      const auto again = op.run(env, target, bytes);
      ASSERT_TRUE(again) << format_app_error(again.error());
      EXPECT_TRUE(read_file(target) == bytes);
      EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"target"});
    }
  }
}

TEST(FileFaults, ShortWritesStillWriteEverythingAndEmptyOnesFail) {
  const std::string bytes = payload();
  for (const auto& op : whole_file_writes()) {
    SCOPED_TRACE(op.name);
    ScratchDir dir;
    const fs::path target = dir / "out" / "target";
    fs::create_directories(target.parent_path());
    FaultyFileEnv env;

    env.cut_writes_to(4093);
    ASSERT_TRUE(op.run(env, target, bytes));
    EXPECT_TRUE(read_file(target) == bytes);

    // A write that takes nothing would loop for ever; it is an error instead.
    fs::remove(target);
    env.cut_writes_to(0);
    const auto stuck = op.run(env, target, bytes);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(format_app_error(stuck.error()), "io: failed to write whole buffer");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{});
  }
}

TEST(FileFaults, MoveAcrossFileSystemsThatFailsKeepsTheOriginal) {
  ScratchDir dir;
  const std::string bytes = payload();
  write_file(dir / "from.bin", bytes);
  fs::create_directories(dir / "to");
  FaultyFileEnv env;

  // The rename finds another file system; the copy that takes its place runs out of room.
  env.fail_renames(EXDEV, 1);
  env.fail_writes_after(kFits, ENOSPC);
  const auto failed = rename_or_copy_file(env, dir / "from.bin", dir / "to" / "moved.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(io_code(failed), ENOSPC);
  EXPECT_TRUE(read_file(dir / "from.bin") == bytes);
  EXPECT_EQ(names_in(dir / "to"), std::vector<std::string>{});

  env.heal();
  env.fail_renames(EXDEV, 1);
  ASSERT_TRUE(rename_or_copy_file(env, dir / "from.bin", dir / "to" / "moved.bin"));
  EXPECT_FALSE(fs::exists(dir / "from.bin"));
  EXPECT_TRUE(read_file(dir / "to" / "moved.bin") == bytes);
}

TEST(FileFaults, VerifiedCopyThatFailsItsCheckIsNotMovedIn) {
  ScratchDir dir;
  write_file(dir / "from.bin", "content");
  const fs::path to = dir / "out" / "copy.bin";
  fs::create_directories(to.parent_path());

  std::string seen;
  const auto refused =
      copy_file_verified(real_file_env(), dir / "from.bin", to, [&](const fs::path& copy) {
        seen = read_file(copy);
        return Result<void>(fail(AppError::other("checked and refused")));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_app_error(refused.error()), "checked and refused");
  EXPECT_EQ(seen, "content") << "the check sees the whole copy";
  EXPECT_EQ(names_in(to.parent_path()), std::vector<std::string>{});

  ASSERT_TRUE(copy_file_verified(real_file_env(), dir / "from.bin", to,
                                 [](const fs::path&) -> Result<void> { return {}; }));
  EXPECT_EQ(read_file(to), "content");
}

}  // namespace
}  // namespace qv::files
