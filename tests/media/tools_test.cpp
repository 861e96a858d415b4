/*
 * Checks how ffmpeg and ffprobe are located, and how the outcome of a thumbnail command is
 * reported. Small shell scripts play the good and the broken tools, and PATH and the override
 * variables decide which of them resolve_media_tool meets. A resolved tool is cached for the whole
 * process, so the cache is cleared around each test, and within a test wherever cases must not
 * influence each other. Most checks compare the full error text, since it names the candidate that
 * failed.
 */
#include "media/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;
using qv::test::ScopedEnv;
using qv::test::ScratchDir;

fs::path script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  qv::test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// exec replaces the shell and "$@" passes the arguments on unchanged, so version output and exit
// status are those of the real tool.
fs::path wrapper(const fs::path& path, const std::string& real) {
  return script(path, "exec " + real + " \"$@\"");
}

// The cache is cleared before the test, so it starts without earlier finds, and again afterwards,
// so that paths into the scratch folder do not outlive it.
class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_media_tool_cache_for_tests(); }
  void TearDown() override { reset_media_tool_cache_for_tests(); }
  ScratchDir dir;
  // No outside influence unless a test sets it.
  ScopedEnv no_ffmpeg{"QUORVELLE_FFMPEG_BINARY", nullptr};
  ScopedEnv no_ffprobe{"QUORVELLE_FFPROBE_BINARY", nullptr};
};

TEST_F(ToolsTest, OverrideNamingAMissingFileIsReportedWithoutSearching) {
  ScopedEnv over("QUORVELLE_FFPROBE_BINARY", (dir / "nope" / "ffprobe").c_str());
  auto r = resolve_media_tool(MediaTool::FFprobe);  // /usr/bin/ffprobe on PATH is not tried
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()),
            "media: QUORVELLE_FFPROBE_BINARY 指定的 ffprobe 路径不存在：" +
                (dir / "nope" / "ffprobe").string());
}

TEST_F(ToolsTest, EmptyOverrideCountsAsUnset) {
  ScopedEnv over("QUORVELLE_FFMPEG_BINARY", "");
  EXPECT_FALSE(media_tool_env_override(MediaTool::FFmpeg));
  // PATH is limited to the system folders to make the find predictable. The result is compared
  // with the canonical path, so a linked /usr/bin/ffmpeg is expected as its target.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  auto r = resolve_media_tool(MediaTool::FFmpeg);
  ASSERT_TRUE(r) << format_app_error(r.error());
  EXPECT_EQ(*r, fs::canonical("/usr/bin/ffmpeg"));
}

TEST_F(ToolsTest, CandidatesAreTriedInOrderAndTheFirstFailureIsKept) {
  // This one exits normally but prints no version, which is a different failure from the script
  // below that ends with status 3.
  const fs::path wrong = script(dir / "a" / "ffprobe", "echo 'something else'");
  const fs::path failing = script(dir / "b" / "ffprobe", "exit 3");
  const fs::path sidecar =
      wrapper(dir / "c" / "ffprobe-x86_64-unknown-linux-gnu", "/usr/bin/ffprobe");
  const fs::path empty = dir / "empty";
  fs::create_directories(empty);

  // A filled expect_ok asks for success, an empty one for the error. With two broken copies in the
  // list, the error is that of the first.
  struct Case {
    std::string path_var;
    std::string expect_ok;     // the path found, or
    std::string expect_error;  // the error text
  } cases[] = {
      {wrong.parent_path().string() + ":" + failing.parent_path().string(), "",
       "media: ffprobe 返回了无法识别的版本信息：" + wrong.string()},
      {failing.parent_path().string(), "",
       "media: ffprobe 已定位但运行失败：" + failing.string() + "（退出状态 3）"},
      // A broken copy early in the list does not hide a good one later.
      {failing.parent_path().string() + ":" + sidecar.parent_path().string(), sidecar.string(), ""},
      {"relative/folder:" + empty.string(), "",
       "media: 应用未找到 ffprobe；已检查应用工具目录、PATH 和常见安装位置。这不代表本机未安装。"
       "请确认已有安装中的 ffprobe 路径（可通过 QUORVELLE_FFPROBE_BINARY 指定）"},
  };
  for (const auto& c : cases) {
    // Without this, the tool found in the third case would also answer the fourth.
    reset_media_tool_cache_for_tests();
    ScopedEnv path("PATH", c.path_var.c_str());
    auto r = resolve_media_tool(MediaTool::FFprobe);
    if (!c.expect_ok.empty()) {
      ASSERT_TRUE(r) << c.path_var << ": " << format_app_error(r.error());
      EXPECT_EQ(*r, fs::path(c.expect_ok));
    } else {
      ASSERT_FALSE(r) << c.path_var;
      EXPECT_EQ(format_app_error(r.error()), c.expect_error);
    }
  }
}

TEST_F(ToolsTest, PlainNameComesBeforeTheSidecarNameInOneFolder) {
  const fs::path plain = wrapper(dir / "t" / "ffprobe", "/usr/bin/ffprobe");
  wrapper(dir / "t" / "ffprobe-x86_64-unknown-linux-gnu", "/usr/bin/ffprobe");
  // Both files work, so only the returned path can show which name was tried first.
  ScopedEnv path("PATH", plain.parent_path().c_str());
  auto r = resolve_media_tool(MediaTool::FFprobe);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, plain);
}

TEST_F(ToolsTest, ToolIsFoundBesideTheOtherResolvedToolAndStaysCached) {
  const fs::path ffmpeg = wrapper(dir / "private" / "ffmpeg", "/usr/bin/ffmpeg");
  const fs::path ffprobe = wrapper(dir / "private" / "ffprobe", "/usr/bin/ffprobe");
  // PATH leads nowhere, so the expected ffprobe has to come from the folder of the ffmpeg resolved
  // before it.
  ScopedEnv path("PATH", (dir / "nothing-here").c_str());
  {
    // The override ends with this block. What the later search can still use is the cached
    // location of ffmpeg.
    ScopedEnv over("QUORVELLE_FFMPEG_BINARY", ffmpeg.c_str());
    auto r = resolve_media_tool(MediaTool::FFmpeg);
    ASSERT_TRUE(r) << format_app_error(r.error());
    EXPECT_EQ(*r, ffmpeg);
  }
  auto probe = resolve_media_tool(MediaTool::FFprobe);
  ASSERT_TRUE(probe) << format_app_error(probe.error());
  EXPECT_EQ(*probe, ffprobe);

  // Cached for the life of the process, even when the file goes away.
  fs::remove(ffprobe);
  auto again = resolve_media_tool(MediaTool::FFprobe);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, ffprobe);
}

// A program reached through a linked folder or a linked name is one file: it runs once, so a
// slow copy is not waited for again under every name (a hanging one would cost its bound twice).
TEST_F(ToolsTest, AFileReachedThroughLinksIsProbedOnce) {
  const fs::path runs = dir / "runs";
  // Each run adds a line to the file, which makes it a run counter. The failing status matters
  // too: a success would end the search before the second name was reached.
  const fs::path real =
      script(dir / "real" / "ffmpeg", "echo run >> '" + runs.string() + "'; exit 3");
  fs::create_directory_symlink(real.parent_path(), dir / "linked-folder");
  fs::create_directories(dir / "linked-name");
  fs::create_symlink(real, dir / "linked-name" / "ffmpeg-x86_64-unknown-linux-gnu");
  // The first list repeats the file through a linked folder, the second meets the linked name
  // before the real one. Either way the error must give the real path.
  const std::string cases[] = {
      real.parent_path().string() + ":" + (dir / "linked-folder").string(),
      (dir / "linked-name").string() + ":" + real.parent_path().string(),
  };
  for (const auto& path_var : cases) {
    reset_media_tool_cache_for_tests();
    // The counter starts from nothing for each case.
    fs::remove(runs);
    ScopedEnv path("PATH", path_var.c_str());
    auto r = resolve_media_tool(MediaTool::FFmpeg);
    ASSERT_FALSE(r) << path_var;
    EXPECT_EQ(format_app_error(r.error()),
              "media: ffmpeg 已定位但运行失败：" + real.string() + "（退出状态 3）");
    EXPECT_EQ(qv::test::read_file(runs), "run\n") << path_var;
  }
}

// A candidate that never answers "-version" is killed at the helper limit (15 s) and the
// search reports it instead of hanging.
TEST_F(ToolsTest, HangingVersionCheckIsKilledAndRefused) {
  // exec makes sleep the very process that gets killed, so no child is left running.
  const fs::path hang = script(dir / "h" / "ffmpeg", "exec /bin/sleep 1000");
  ScopedEnv path("PATH", hang.parent_path().c_str());
  auto r = resolve_media_tool(MediaTool::FFmpeg);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "media: ffmpeg 已定位但运行超时：" + hang.string());
}

TEST_F(ToolsTest, ThumbnailCommandOutcomes) {
  auto sh = [](const std::string& s) {
    platform::ProcessOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", s};
    o.stdout_mode = platform::Stdio::Pipe;  // overridden: nothing can block on it
    return o;
  };
  // A million bytes is more than a pipe usually holds. If the requested pipe were kept and nobody
  // read it, the command would block and never reach its exit.
  EXPECT_TRUE(run_thumbnail_command(sh("head -c 1000000 /dev/zero; exit 0")));
  // The message carries no exit status, unlike that of run_probe_command.
  auto bad = run_thumbnail_command(sh("exit 1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(format_app_error(bad.error()), "media: 视频封面提取失败");
  platform::ProcessOptions missing;
  // A command that cannot start is an Io error, not a failed extraction.
  missing.program = dir / "missing";
  auto io = run_thumbnail_command(missing);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace qv::media
