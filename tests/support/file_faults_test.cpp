// The whole-file helpers under a failing disk: each reports the failure and leaves either no
// file or the old one under the final name, and no temporary beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// Every folder and file under `dir`, relative, folders marked with a trailing "/"; links are
// listed, not followed.
std::vector<std::string> folder_tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    out.push_back(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each case runs twice on the same starting tree: through create_folders and through
// std::filesystem::create_directories, whose error texts the pages have always been shown.
// Where the environment breaks mkdir on purpose, only the expectations count.
TEST(CreateFolders, MakesWhatIsMissingAndFailsAsTheStandardLibraryDoes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& base)> setup;
    std::string target;  // relative to the base
    int error;           // errno of the failure, 0 for success
    std::vector<std::string> after;
    // The folders made before every mkdir fails with the errno given.
    std::optional<std::pair<std::size_t, int>> broken = std::nullopt;
  };
  const auto nothing = [](const fs::path&) {};
  const auto folder_a = [](const fs::path& b) { fs::create_directory(b / "a"); };
  const auto file_f = [](const fs::path& b) { write_file(b / "f", "x"); };
  const std::vector<Case> cases = {
      {"deep path", nothing, "a/b/c/d", 0, {"a/", "a/b/", "a/b/c/", "a/b/c/d/"}},
      {"part there", folder_a, "a/b/c", 0, {"a/", "a/b/", "a/b/c/"}},
      {"trailing slash", nothing, "a/b/", 0, {"a/", "a/b/"}},
      {"dot-dot inside", nothing, "a/../b/c", 0, {"a/", "b/", "b/c/"}},
      {"through a link to a folder",
       [](const fs::path& b) {
         fs::create_directory(b / "real");
         fs::create_directory_symlink(b / "real", b / "link");
       },
       "link/x",
       0,
       {"link", "real/", "real/x/"}},
      {"a file at the target", file_f, "f", ENOTDIR, {"f"}},
      {"a file above the target", file_f, "f/x/y", ENOTDIR, {"f"}},
      {"a link to nowhere in the way",
       [](const fs::path& b) { fs::create_symlink(b / "nowhere", b / "dangling"); },
       "dangling/x",
       EEXIST,
       {"dangling"}},
      // An existing folder needs no mkdir, so a disk that refuses them all does not matter.
      {"existing folder on a broken disk", folder_a, "a", 0, {"a/"}, {{0, EIO}}},
      {"disk full part way", nothing, "a/b/c/d", ENOSPC, {"a/", "a/b/"}, {{2, ENOSPC}}},
      {"I/O error on the first folder", nothing, "a/b", EIO, {}, {{0, EIO}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir ours;
    c.setup(ours.path());
    FaultyFileEnv env;
    if (c.broken) env.fail_mkdirs_under(ours.path(), c.broken->second, c.broken->first);
    // Built as text so that the trailing slash survives.
    const auto made = create_folders(env, fs::path(ours.path().string() + "/" + c.target));
    EXPECT_EQ(made.has_value(), c.error == 0);
    EXPECT_EQ(io_code(made), c.error) << (made ? "<ok>" : format_app_error(made.error()));
    EXPECT_EQ(folder_tree(ours.path()), c.after);
    if (c.broken) continue;

    ScratchDir theirs;
    c.setup(theirs.path());
    std::error_code ec;
    fs::create_directories(fs::path(theirs.path().string() + "/" + c.target), ec);
    EXPECT_EQ(made ? std::string("<ok>") : format_app_error(made.error()),
              ec ? format_app_error(AppError::io(ec)) : std::string("<ok>"));
    EXPECT_EQ(folder_tree(theirs.path()), c.after);
  }

  // No path at all is refused as the standard library refuses it.
  const auto empty = create_folders(real_file_env(), fs::path());
  std::error_code ec;
  fs::create_directories(fs::path(), ec);
  EXPECT_EQ(io_code(empty), EINVAL);
  EXPECT_EQ(format_app_error(empty.error()), format_app_error(AppError::io(ec)));
}

TEST(CreateFolders, NewFolderRefusesAnExistingName) {
  ScratchDir dir;
  ASSERT_TRUE(create_new_folder(real_file_env(), dir / "p"));
  EXPECT_TRUE(fs::is_directory(dir / "p"));
  EXPECT_EQ(io_code(create_new_folder(real_file_env(), dir / "p")), EEXIST);
  EXPECT_EQ(io_code(create_new_folder(real_file_env(), dir / "missing" / "p")), ENOENT);
  FaultyFileEnv env;
  env.fail_mkdirs_under(dir.path(), ENOSPC);
  EXPECT_EQ(io_code(create_new_folder(env, dir / "q")), ENOSPC);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace qv::files
