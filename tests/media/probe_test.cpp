/*
 * Checks what probe_media reports for real media files generated during the run, and the pieces
 * around it: validation of sizes and durations, the JSON forms of ProbeMeta, the limits on a
 * helper command's answer, and the list of video extensions. Video results are compared with
 * ffprobe's own facts, pictures with the size they were generated at. Tests that touch files use a
 * fixture which sets the helper executable and clears the tool cache first, since a tool resolved
 * by an earlier test would otherwise hide a changed environment.
 */
#include "media/probe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "common/build_paths.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "media/media_test_util.h"
#include "media/tools.h"

namespace qv::media {
namespace {

namespace fs = std::filesystem;
using qv::test::ScopedEnv;
using qv::test::ScratchDir;
using qv::testing::ffprobe_facts;
using qv::testing::h264_args;
using qv::testing::make_media;

// Gives each test a scratch folder and a fresh tool lookup. The helper executable has to be set
// before the first probe, because formats that are not read in process depend on it.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_helper_executable(QV_DESKTOP_BIN);
    reset_media_tool_cache_for_tests();
  }
  ScratchDir dir;
};

// Probe results agree with ffprobe for every container; the MP4 family is read in process,
// the rest goes through the probe worker.
TEST_F(ProbeTest, VideosMatchFfprobe) {
  const fs::path plain = make_media(dir / "plain.mp4", h264_args(64, 36, 1.0));
  // ext is the expected lower-case extension, so CLIP.M4V must come back as "m4v". Files made with
  // "-c copy" hold the same encoded video as plain.mp4 in another container, which leaves the
  // container as the only difference.
  struct Case {
    fs::path file;
    std::string ext;
  } cases[] = {
      {plain, "mp4"},
      {make_media(dir / "odd.mp4", h264_args(65, 37, 0.7, "yuv444p")), "mp4"},
      {qv::testing::make_rotated_cw90(plain, dir / "rotated.mp4"), "mp4"},
      {make_media(dir / "frag.mp4", {"-i", plain.string(), "-c", "copy", "-movflags",
                                     "frag_keyframe+empty_moov+default_base_moof"}),
       "mp4"},
      {make_media(dir / "clip.mov", {"-i", plain.string(), "-c", "copy"}), "mov"},
      {make_media(dir / "CLIP.M4V", {"-i", plain.string(), "-c", "copy", "-f", "mp4"}), "m4v"},
      {make_media(dir / "vp9.webm", {"-f", "lavfi", "-i", "testsrc=size=48x30:rate=10", "-t", "1.5",
                                     "-c:v", "libvpx-vp9", "-deadline", "realtime"}),
       "webm"},
      {make_media(dir / "clip.mkv", {"-i", plain.string(), "-c", "copy"}), "mkv"},
  };
  for (const auto& c : cases) {
    auto got = probe_media(c.file);
    ASSERT_TRUE(got) << c.file << ": " << format_app_error(got.error());
    // The expected facts are read from the same file, not from the arguments, because an encoder
    // may round the requested duration to whole frames.
    auto want = ffprobe_facts(c.file);
    EXPECT_EQ(got->ext, c.ext) << c.file;
    EXPECT_EQ(got->width, want.width) << c.file;
    EXPECT_EQ(got->height, want.height) << c.file;
    EXPECT_NEAR(got->duration, want.duration, 0.05) << c.file;
    EXPECT_EQ(got->size, fs::file_size(c.file)) << c.file;
  }
}

TEST_F(ProbeTest, AudioOnlyFileEndsWithNoVideoTrackFromFfprobe) {
  fs::path audio = make_media(dir / "voice.mp4", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "aac"});
  auto r = probe_media(audio);
  // Sound without a picture track is an error, not a result of 0 x 0 as an unreadable picture gets
  // further down.
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "media: 视频没有有效视频轨");
}

TEST_F(ProbeTest, WithoutFfprobeTheToolErrorIsTheResult) {
  fs::path audio =
      make_media(dir / "voice.webm", {"-f", "lavfi", "-i", "sine=d=1", "-c:a", "libopus"});
  // The variable is set only after the file has been made and is restored when the test ends. The
  // error must name the missing path, so the user can see which setting to correct.
  ScopedEnv env("QUORVELLE_FFPROBE_BINARY", (dir / "missing-ffprobe").c_str());
  auto r = probe_media(audio);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()),
            "media: QUORVELLE_FFPROBE_BINARY 指定的 ffprobe 路径不存在：" +
                (dir / "missing-ffprobe").string());
}

TEST_F(ProbeTest, PicturesAreMeasuredFromTheirHeaders) {
  const std::string src = "testsrc=size=37x21";
  struct Case {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"a.png", {"-f", "lavfi", "-i", src, "-frames:v", "1"}},
      {"a.jpg", {"-f", "lavfi", "-i", src, "-frames:v", "1"}},
      {"a.gif", {"-f", "lavfi", "-i", src, "-frames:v", "1"}},
      {"a.webp", {"-f", "lavfi", "-i", src, "-frames:v", "1", "-c:v", "libwebp"}},
      {"lossless.webp",
       {"-f", "lavfi", "-i", src, "-frames:v", "1", "-c:v", "libwebp", "-lossless", "1"}},
      {"a.bmp", {"-f", "lavfi", "-i", src, "-frames:v", "1"}},
      {"wrong-extension.gif",
       {"-f", "lavfi", "-i", src, "-frames:v", "1", "-f", "image2", "-c:v", "png"}},
  };
  // The last case stores PNG data under a .gif name, so a measurement that trusted the extension
  // would fail on it.
  for (const auto& c : cases) {
    fs::path f = make_media(dir / c.name, c.args);
    auto m = probe_media(f);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->width, 37u) << c.name;
    EXPECT_EQ(m->height, 21u) << c.name;
    // A still picture has no running time, and 0 is accepted here although make_probe_meta refuses
    // it for a video.
    EXPECT_EQ(m->duration, 0.0) << c.name;
    EXPECT_EQ(m->size, fs::file_size(f)) << c.name;
  }

  // A PNG cut after its header still has its size; what is no picture measures 0 x 0.
  fs::path png = dir / "a.png";
  // 40 bytes keep the 8-byte signature and the complete 25-byte IHDR chunk, 33 bytes in all, which
  // is where the width and height are stored.
  fs::resize_file(png, 40);
  auto cut = probe_media(png);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->width, 37u);
  const std::string not_picture = "just text, not a picture";
  qv::test::write_file(dir / "notes.JPG", not_picture);
  auto text = probe_media(dir / "notes.JPG");
  // Unreadable content is not a failure: the result still carries the lower-cased extension and
  // the real file size.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->ext, "jpg");
  EXPECT_EQ(text->width, 0u);
  EXPECT_EQ(text->height, 0u);
  EXPECT_EQ(text->size, not_picture.size());
}

TEST_F(ProbeTest, MissingFileIsAnIoError) {
  auto r = probe_media(dir / "gone.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

TEST(ProbeMetaTest, MakeProbeMetaRefusesWhatIsNoVideo) {
  // Infinity and NaN need cases of their own. Infinity passes a plain "greater than 0" check, and
  // NaN passes a "not less than or equal to 0" check because its comparisons are false.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    uint32_t w, h;
    double d;
    bool ok;
  } cases[] = {{1, 1, 0.001, true},        {0, 1, 1, false},  {1, 0, 1, false},
               {1, 1, 0, false},           {1, 1, -1, false}, {1, 1, inf, false},
               {1, 1, std::nan(""), false}};
  for (const auto& c : cases) {
    auto m = make_probe_meta("mp4", 5, c.w, c.h, c.d);
    EXPECT_EQ(m.has_value(), c.ok) << c.w << "x" << c.h << " " << c.d;
    if (!m) {
      // Every refusal has the same text, whichever of the values was wrong.
      EXPECT_EQ(format_app_error(m.error()), "media: 视频没有有效尺寸或时长");
    }
  }
}

TEST(ProbeMetaTest, JsonFormsRoundTrip) {
  ProbeMeta m{"", 1080, 1920, 0, 12.0};
  // The comparison is on the text itself, so the order of the keys and the "12.0" with its decimal
  // point are part of the format.
  EXPECT_EQ(probe_meta_to_json(m),
            R"({"ext":"","width":1080,"height":1920,"size":0,"duration":12.0})");
  auto back = probe_meta_from_json(probe_meta_to_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  // The array form has no names, so the position decides: ext, width, height, size, duration.
  auto arr = probe_meta_from_json(R"(["mov",2,3,4,5])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(*arr, (ProbeMeta{"mov", 2, 3, 4, 5.0}));
  // In the object form the order of the keys does not matter and unknown keys are ignored.
  auto extra = probe_meta_from_json(
      R"({"duration":1.5,"size":1,"height":2,"width":3,"ext":"x","other":true})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->width, 3u);

  // In turn: a missing key, a repeated key, a negative width, a width one above the uint32_t
  // maximum of 4294967295, an array that is too short, and text that is not JSON.
  for (const char* bad : {R"({"ext":"","width":1,"height":1,"size":0})",
                          R"({"ext":"","width":1,"width":2,"height":1,"size":0,"duration":1})",
                          R"({"ext":"","width":-1,"height":1,"size":0,"duration":1})",
                          R"({"ext":"","width":4294967296,"height":1,"size":0,"duration":1})",
                          R"([1,2,3])", "nonsense"}) {
    auto r = probe_meta_from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(format_app_error(r.error()).starts_with("json: ")) << bad;
  }
}

TEST_F(ProbeTest, ProbeCommandLimits) {
  using platform::ProcessOptions;
  // Answer files go to the temporary folder; this test gets its own to look into.
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  auto sh = [](std::string script) {
    ProcessOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", std::move(script)};
    return o;
  };
  // Only standard output is the answer; what the helper prints on standard error must not get into
  // it.
  auto ok = run_probe_command(sh("printf '{}'; echo noise >&2"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{}");

  // The answer file itself is what the helper's standard output is.
  auto listing = run_probe_command(sh("ls \"$TMPDIR\""));
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->starts_with("quorvelle-probe-")) << *listing;
  // The prefix has 16 characters, then come 26 characters that differ per file and the 6 of
  // ".json" with the newline from ls: 48 in total. The exact length also proves that ls saw a
  // single file.
  EXPECT_EQ(listing->size(), std::string("quorvelle-probe-").size() + 26 + 6) << *listing;
  EXPECT_TRUE(listing->ends_with(".json\n")) << *listing;

  // The limit is inclusive: 65536 bytes pass and one byte more is refused as a whole, not cut off.
  auto exact = run_probe_command(sh("head -c 65536 /dev/zero"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 65536u);

  auto big = run_probe_command(sh("head -c 65537 /dev/zero"));
  ASSERT_FALSE(big);
  EXPECT_EQ(format_app_error(big.error()), "media: 视频信息响应过大");

  // The exit status goes into the message, here 3.
  auto code = run_probe_command(sh("exit 3"));
  ASSERT_FALSE(code);
  EXPECT_EQ(format_app_error(code.error()), "media: 视频信息读取失败（3）");

  // A program that cannot be started is an Io error, which sets it apart from one that ran and
  // failed.
  ProcessOptions missing;
  missing.program = dir / "no-such-program";
  auto io = run_probe_command(missing);
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), AppError::Kind::Io);

  // Every answer file is gone afterwards.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST(VideoExtensionTest, KnownContainersInAnyCase) {
  for (const char* yes : {"mp4", "MOV", "webm", "Mkv", "avi", "m4v"})
    EXPECT_TRUE(is_video_extension(yes)) << yes;
  // The text is matched as it stands apart from case: "mp4 " with its trailing space is not
  // trimmed into a match.
  for (const char* no : {"", "mp3", "jpg", "mp4 ", "ts"})
    EXPECT_FALSE(is_video_extension(no)) << no;
  // A probe's extension is lower case already.
  for (const char* ext : {"mp4", "mov", "webm", "mkv", "avi", "m4v", "", "mp3", "jpg", "svg"})
    EXPECT_EQ(ProbeMeta{ext}.is_video(), is_video_extension(ext)) << ext;
}

}  // namespace
}  // namespace qv::media
