/*
 * Makes thumbnails from freshly encoded clips and checks the JPEG's size, its orientation, the
 * error texts and what is left in the destination folder. make_thumbnail first runs a helper
 * executable and turns to FFmpeg when that fails, so the tests swap the helper for small shell
 * scripts to force one road or the other. The helper setting and the cached tool lookup outlive a
 * single test, so the fixture resets both before each one.
 */
#include "media/video_thumbnail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/build_paths.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "media/image.h"
#include "media/media_test_util.h"
#include "media/tools.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;
using qv::test::names_in;
using qv::test::ScopedEnv;
using qv::test::ScratchDir;

fs::path helper_script(const fs::path& path, const std::string& body) {
  qv::test::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

class VideoThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_helper_executable(QV_DESKTOP_BIN);
    reset_media_tool_cache_for_tests();
  }
  void TearDown() override { set_helper_executable(QV_DESKTOP_BIN); }
  ScratchDir dir;
  ScopedEnv no_override{"QUORVELLE_FFMPEG_BINARY", nullptr};
};

TEST_F(VideoThumbnailTest, FirstFrameFitsTheBoundAndOnlyTheDestinationRemains) {
  const fs::path video =
      qv::testing::make_media(dir / "wide.mp4", qv::testing::h264_args(640, 360, 0.5));
  const fs::path dest = dir / "thumbs" / "01" / "01ABC.jpg";
  auto r = make_thumbnail(files::real_file_env(), video, dest);
  ASSERT_TRUE(r) << format_app_error(r.error());
  auto facts = qv::testing::jpeg_facts(qv::test::read_file(dest));
  ASSERT_TRUE(facts.ok);
  // 640 x 360 shrinks by 480 / 640 = 0.75 to fit the bound, and 360 x 0.75 = 270.
  EXPECT_EQ(facts.width, 480u);
  EXPECT_EQ(facts.height, 270u);
  EXPECT_TRUE(facts.baseline);
  EXPECT_TRUE(facts.full_chroma);
  // The test never made thumbs/01, so the call creates missing folders; the exact listing also
  // rules out a leftover intermediate frame.
  EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"01ABC.jpg"});
}

// A phone-style portrait video is turned upright, the way FFmpeg's own player turns it.
TEST_F(VideoThumbnailTest, RotatedVideoIsTurnedClockwise) {
  const fs::path stored = qv::testing::make_red_blue_video(dir / "stored.mp4", 64, 36);
  const fs::path rotated = qv::testing::make_rotated_cw90(stored, dir / "rotated.mp4");
  const fs::path dest = dir / "t.jpg";
  ASSERT_TRUE(make_thumbnail(files::real_file_env(), rotated, dest));
  auto ours = decode_image_file(dest);
  ASSERT_TRUE(ours);
  // The quarter turn swaps 64 x 36 to 36 x 64. Unlike the FFmpeg fallback, this road does not
  // enlarge a small frame.
  ASSERT_EQ(ours->width(), 36u);
  ASSERT_EQ(ours->height(), 64u);

  const fs::path ref =
      qv::testing::make_media(dir / "ref.png", {"-i", rotated.string(), "-frames:v", "1"});
  auto theirs = decode_image_file(ref);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->width(), 36u);
  // Rows 5 and 58 lie well inside the two colour halves, away from their border near row 32. The
  // margin of 40 absorbs JPEG loss.
  for (uint32_t y : {5u, 58u}) {
    auto a = ours->rgb8(18, y);
    auto b = theirs->rgb8(18, y);
    EXPECT_NEAR(a.r, b.r, 40) << y;
    EXPECT_NEAR(a.b, b.b, 40) << y;
  }
  EXPECT_GT(ours->rgb8(18, 5).r, 200);   // the stored left (red) is now on top
  EXPECT_GT(ours->rgb8(18, 58).b, 200);  // the stored right (blue) at the bottom
}

TEST_F(VideoThumbnailTest, FailingWorkerFallsBackToFfmpeg) {
  set_helper_executable(helper_script(dir / "broken-worker", "exit 1"));
  const fs::path video = qv::testing::make_media(
      dir / "v.webm",
      {"-f", "lavfi", "-i", "testsrc=size=96x64:rate=5", "-t", "1", "-c:v", "libvpx"});
  const fs::path dest = dir / "out" / "v.jpg";
  auto r = make_thumbnail(files::real_file_env(), video, dest);
  ASSERT_TRUE(r) << format_app_error(r.error());
  auto facts = qv::testing::jpeg_facts(qv::test::read_file(dest));
  // The FFmpeg road scales to fit 480 x 480, small frames included.
  EXPECT_EQ(facts.width, 480u);
  // 96 x 64 grows by 480 / 96 = 5, and 64 x 5 = 320.
  EXPECT_EQ(facts.height, 320u);

  // Without FFmpeg the tool error is the result.
  reset_media_tool_cache_for_tests();
  // The broken worker is still set, so this call needs FFmpeg too. Without the reset, the path
  // found by the first call could hide this one.
  ScopedEnv missing("QUORVELLE_FFMPEG_BINARY", (dir / "no-ffmpeg").c_str());
  auto e = make_thumbnail(files::real_file_env(), video, dir / "out" / "w.jpg");
  ASSERT_FALSE(e);
  EXPECT_EQ(
      format_app_error(e.error()),
      "media: QUORVELLE_FFMPEG_BINARY 指定的 ffmpeg 路径不存在：" + (dir / "no-ffmpeg").string());
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"v.jpg"});
}

TEST_F(VideoThumbnailTest, FailuresLeaveNothingBehind) {
  const fs::path video =
      qv::testing::make_media(dir / "v.mp4", qv::testing::h264_args(32, 32, 0.3));
  const fs::path audio =
      qv::testing::make_media(dir / "a.mp4", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});
  // 481 is one pixel over the bound, and the first script's cp target is the name
  // worker_frame_path derives from the output. In the last case the fallback fails too, as the
  // file holds sound alone.
  struct Case {
    const char* name;
    std::string worker;  // script body; $3 is the output path
    fs::path video;
    std::string error;
  } cases[] = {
      // The worker also leaves its intermediate frame behind; it is removed too.
      {"frame one pixel too wide",
       "ffmpeg -v error -y -f lavfi -i color=s=16x10 -vf scale=481:10 -frames:v 1 -c:v png -f "
       "image2 \"$3\" && "
       "cp \"$3\" \"${3%.jpg}.frame.bmp\"",
       video, "media: 视频封面尺寸无效"},
      {"not a picture", "echo nonsense > \"$3\"", video, ""},
      {"no video at all", "exit 1", audio, "media: 视频封面提取失败"},
  };
  for (const auto& c : cases) {
    set_helper_executable(helper_script(dir / "worker", c.worker));
    const fs::path out = dir / (std::string("out-") + c.name);
    auto r = make_thumbnail(files::real_file_env(), c.video, out / "x.jpg");
    EXPECT_FALSE(r) << c.name;
    if (!r && !c.error.empty()) {
      EXPECT_EQ(format_app_error(r.error()), c.error) << c.name;
    }
    // is_empty throws for a missing folder, so the folder must exist and hold nothing. A folder
    // per case keeps one case's leftovers from showing up in another.
    EXPECT_TRUE(fs::is_empty(out)) << c.name;
  }
}

TEST(WorkerFramePathTest, NeverTheOutputItself) {
  EXPECT_EQ(worker_frame_path("/t/a.jpg"), fs::path("/t/a.frame.bmp"));
  EXPECT_EQ(worker_frame_path("/t/a.bmp"), fs::path("/t/a.frame.bmp"));
  EXPECT_EQ(worker_frame_path("/t/a"), fs::path("/t/a.frame.bmp"));
  // An output that already ends in .frame.bmp must get a different frame name, or the worker's
  // frame and the thumbnail would share one file.
  EXPECT_NE(worker_frame_path("/t/a.frame.bmp"), fs::path("/t/a.frame.bmp"));
}

}  // namespace
}  // namespace qv::media
