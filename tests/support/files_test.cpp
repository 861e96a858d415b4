/*
 * Pins down how the file helpers treat targets, temporaries, links, limits and errors, using real
 * files in scratch folders. Writes and moves are checked from both sides: the call's result or
 * errno, then what is left on disk, since a correct error with a damaged file would still be a
 * failure. Counting the folder's entries catches temporaries whose names the test cannot know. The
 * scratch folder removal test also points TMPDIR at a folder of its own, so that it decides what
 * counts as temporary.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/error_text.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::files {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::ScratchDir;
using test::write_file;

using test::io_code;

// Masks off the file type and keeps the permission, set-id and sticky bits. A failed stat is
// recorded as a test failure and gives 0, because the struct starts zeroed. Links are followed.
mode_t file_mode(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts direct children only, hidden ones included; the iterator leaves out "." and "..".
std::size_t entry_count(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

TEST(AtomicWrite, CreatesAndReplacesWholeWithTheGivenMode) {
  ScratchDir dir;
  const auto target = dir / "settings.json";

  ASSERT_TRUE(atomic_write_file(real_file_env(), target, "first"));
  EXPECT_EQ(read_file(target), "first");

  // Replacing a 0644 file with a 0600 one, past a stale temporary of a crashed run whose
  // looser mode must not carry over.
  ::chmod(target.c_str(), 0644);
  // Longer than the new content on purpose: if the temporary were reused without being cut to
  // size, the old tail would end up in the target.
  write_file(dir / "settings.json.tmp", "stale leftover that is longer than the new content");
  ::chmod((dir / "settings.json.tmp").c_str(), 0666);
  // The explicit length carries the NUL into the string: 7 bytes of JSON, the NUL and 4 bytes of
  // "tail" make 12. Without it the text would end at the NUL.
  const std::string bytes("{\"a\":1}\0tail", 12);
  ASSERT_TRUE(atomic_write_file(real_file_env(), target, bytes, 0600));
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_FALSE(stdfs::exists(dir / "settings.json.tmp"));

  // Empty content is a valid write that empties the file, not an error or a no-op.
  ASSERT_TRUE(atomic_write_file(real_file_env(), target, ""));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(AtomicWrite, FailureLeavesTargetIntactAndNoTemporary) {
  ScratchDir dir;

  // The rename fails: the target is a folder that holds a file.
  const auto folder = dir / "state";
  write_file(folder / "inner.txt", "keep");
  // A file cannot be renamed over a folder, so the failure comes at the last step, when the
  // temporary has already been written and must be cleaned up.
  const auto r1 = atomic_write_file(real_file_env(), folder, "new");
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind(), AppError::Kind::Io);
  EXPECT_EQ(read_file(folder / "inner.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(dir / "state.tmp"));

  // The temporary cannot be made (a folder sits at its name): the old file keeps its content
  // and the folder in the way is left alone.
  const auto target = dir / "record.json";
  write_file(target, "old content");
  // Puts a non-empty folder at the temporary's name, which can be neither opened for writing nor
  // simply unlinked.
  write_file(dir / "record.json.tmp" / "x", "not ours");
  ASSERT_FALSE(atomic_write_file(real_file_env(), target, "new content"));
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(read_file(dir / "record.json.tmp" / "x"), "not ours");

  // The folder does not exist.
  EXPECT_EQ(io_code(atomic_write_file(real_file_env(), dir / "missing" / "f.json", "x")), ENOENT);
  // The parent folder must not be made as a side effect.
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
}

// Four threads write the same target 20 times each. With one shared temporary name they could
// overwrite or rename away each other's file, so the 80 calls could fail or leave mixed content.
TEST(AtomicWrite, UniqueTemporariesLetConcurrentWritersFinishWhole) {
  ScratchDir dir;
  const auto target = dir / "file-workspace.json";
  std::vector<std::string> contents;
  // Each content is 100000 copies of one letter, so a mix of two writers equals none of the four.
  for (char c : std::string("ABCD")) contents.emplace_back(100000, c);

  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& content : contents) {
    writers.emplace_back([&, content] {
      for (int i = 0; i < 20; ++i) {
        if (!atomic_write_file_unique_tmp(real_file_env(), target, content, 0600)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures, 0);
  const std::string last = read_file(target);
  // Which writer comes last is left to chance; the file only has to equal one content as a whole.
  EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end());
  EXPECT_EQ(file_mode(target), 0600u);
  EXPECT_EQ(entry_count(dir.path()), 1u);

  // A failed rename removes its temporary too.
  write_file(dir / "busy" / "inner", "keep");
  ASSERT_FALSE(atomic_write_file_unique_tmp(real_file_env(), dir / "busy", "x"));
  EXPECT_EQ(read_file(dir / "busy" / "inner"), "keep");
  // The two entries are file-workspace.json and the folder "busy".
  EXPECT_EQ(entry_count(dir.path()), 2u);
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  // Both the kernel call and the link()+unlink() path behave the same for files.
  using MoveFn = Result<void> (*)(FileEnv&, const stdfs::path&, const stdfs::path&);
  // The link route is called directly, so it is tested even where the kernel supports a rename
  // that does not replace.
  const MoveFn move_fns[] = {&rename_no_replace, &detail::move_file_by_link};
  for (MoveFn move_fn : move_fns) {
    auto move = [move_fn](const stdfs::path& from, const stdfs::path& to) {
      return move_fn(real_file_env(), from, to);
    };
    ScratchDir dir;
    write_file(dir / "a.png", "A");
    write_file(dir / "b.png", "B");

    const auto refused = move(dir / "a.png", dir / "b.png");
    EXPECT_EQ(io_code(refused), EEXIST);
    EXPECT_EQ(read_file(dir / "a.png"), "A");
    EXPECT_EQ(read_file(dir / "b.png"), "B");

    EXPECT_EQ(io_code(move(dir / "a.png", dir / "nowhere" / "c.png")), ENOENT);

    // Also proves that a.png survived both refusals above, since this move needs it as its source.
    ASSERT_TRUE(move(dir / "a.png", dir / "c.png"));
    EXPECT_FALSE(stdfs::exists(dir / "a.png"));
    EXPECT_EQ(read_file(dir / "c.png"), "A");

    EXPECT_EQ(io_code(move(dir / "gone.png", dir / "d.png")), ENOENT);
  }
}

TEST(RenameNoReplace, Folders) {
  ScratchDir dir;
  write_file(dir / "one" / "f", "1");
  write_file(dir / "two" / "f", "2");
  EXPECT_EQ(io_code(rename_no_replace(real_file_env(), dir / "one", dir / "two")), EEXIST);
  ASSERT_TRUE(rename_no_replace(real_file_env(), dir / "one", dir / "three"));
  EXPECT_EQ(read_file(dir / "three" / "f"), "1");
  // Folders cannot take the link fallback.
  EXPECT_EQ(io_code(detail::move_file_by_link(real_file_env(), dir / "three", dir / "four")),
            EINVAL);
  EXPECT_TRUE(stdfs::exists(dir / "three" / "f"));
}

TEST(FileKinds, LstatDoesNotFollowLinks) {
  ScratchDir dir;
  write_file(dir / "file", "x");
  stdfs::create_directory(dir / "folder");
  stdfs::create_symlink(dir / "file", dir / "link-to-file");
  stdfs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  // A link without a target still counts as a link; a check that followed it would report a
  // missing file.
  stdfs::create_symlink(dir / "nothing", dir / "dangling");

  struct Case {
    const char* name;
    FileKind kind;
  };
  const Case cases[] = {{"file", FileKind::Regular},
                        {"folder", FileKind::Directory},
                        {"link-to-file", FileKind::Symlink},
                        {"link-to-folder", FileKind::Symlink},
                        {"dangling", FileKind::Symlink}};
  for (const auto& c : cases) {
    EXPECT_EQ(file_kind_no_follow(dir / c.name), c.kind) << c.name;
    EXPECT_EQ(is_symlink_no_follow(dir / c.name), c.kind == FileKind::Symlink) << c.name;
  }
  EXPECT_EQ(io_code(file_kind_no_follow(dir / "missing")), ENOENT);
  // This helper has no way to report an error, so a missing path is simply "not a link".
  EXPECT_FALSE(is_symlink_no_follow(dir / "missing"));
}

// Only a real folder strictly inside the temporary folder goes, with what it holds.
TEST(ScratchFolders, OnlyARealFolderInsideTheTemporaryFolderIsRemoved) {
  ScratchDir dir;
  const stdfs::path tmp = dir / "tmp";
  stdfs::create_directories(tmp / "download" / "inner");
  write_file(tmp / "download" / "inner" / "a.png", "x");
  stdfs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "a.png", "x");
  stdfs::create_directory_symlink(dir / "elsewhere", tmp / "link");
  write_file(tmp / "file", "x");
  // Has to be set before the first removal: it makes dir/tmp the temporary folder that the paths
  // below are judged against.
  test::ScopedEnv tmpdir("TMPDIR", tmp.c_str());

  struct Case {
    stdfs::path path;
    ScratchRemoval result;
    bool left;
  };
  // Order matters: the temporary folder itself is tried before "download", which must still be
  // there to be removed in the last case.
  const Case cases[] = {
      {dir / "elsewhere", ScratchRemoval::Kept, true},
      {tmp / "link", ScratchRemoval::Kept, true},
      {tmp / "file", ScratchRemoval::Kept, true},
      {tmp, ScratchRemoval::Kept, true},
      {tmp / "missing", ScratchRemoval::Absent, false},
      {tmp / "download", ScratchRemoval::Removed, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remove_scratch_folder(c.path), c.result) << c.path;
    // exists follows links, so for tmp/link this also shows that the folder it points to is still
    // there.
    EXPECT_EQ(stdfs::exists(c.path), c.left) << c.path;
  }
  EXPECT_TRUE(stdfs::exists(dir / "elsewhere" / "a.png"));
}

TEST(ProbeWritable, LeavesNothingBehindAndReportsWhy) {
  ScratchDir dir;
  write_file(dir / "existing", "x");
  ASSERT_TRUE(probe_writable(real_file_env(), dir.path()));
  // The second probe shows that the first left nothing that gets in its way.
  ASSERT_TRUE(probe_writable(real_file_env(), dir.path()));
  EXPECT_EQ(entry_count(dir.path()), 1u);
  EXPECT_EQ(io_code(probe_writable(real_file_env(), dir / "missing")), ENOENT);
  EXPECT_EQ(io_code(probe_writable(real_file_env(), dir / "existing")), ENOTDIR);
}

TEST(ReadFile, WholeContentWithinTheLimit) {
  ScratchDir dir;
  // The length 3 keeps the leading NUL, so the content also shows that reading does not stop there
  // or alter bytes that are not text.
  const std::string bytes = std::string("\x00\xFF\n", 3) + std::string(200000, 'q');
  write_file(dir / "blob", bytes);

  EXPECT_EQ(read_file_bytes(dir / "blob"), bytes);
  // The limit is inclusive: 200003 bytes pass with a limit of 200003 and fail with 200002.
  EXPECT_EQ(read_file_bytes(dir / "blob", bytes.size()), bytes);
  EXPECT_EQ(io_code(read_file_bytes(dir / "blob", bytes.size() - 1)), EFBIG);
  EXPECT_EQ(io_code(read_file_bytes(dir / "missing")), ENOENT);
  EXPECT_EQ(io_code(read_file_bytes(dir.path())), EISDIR);

  // Files whose size the system reports as 0 are read to their end, limit included.
  const auto status = read_file_bytes("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  // A reported size of 0 is under the limit, so only counting the bytes while reading can give
  // EFBIG here.
  EXPECT_EQ(io_code(read_file_bytes("/proc/self/status", 10)), EFBIG);
}

TEST(ReadFile, TextMustBeUtf8) {
  ScratchDir dir;
  write_file(dir / "ok.txt", "名称 ok\n");
  // C3 opens a two-byte sequence, but "(" is not a continuation byte.
  write_file(dir / "bad.txt", "abc\xC3(");
  EXPECT_EQ(read_text_file_utf8(dir / "ok.txt"), "名称 ok\n");
  const auto bad = read_text_file_utf8(dir / "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_app_error(bad.error()), "io: stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qv::files
