/*
 * Compares the video reader's two calls, mf_probe_video and mf_extract_frame, with ffprobe and
 * FFmpeg on the same freshly made clips, then checks how they fail. Both return a status code,
 * negative on failure, and hand results back through out parameters. They treat rotation
 * differently: probing gives the size as shown after the turn, while extraction writes the frame
 * as stored and reports the turn for the caller to apply.
 */
#include "native/video/video_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "common/scratch_dir.h"
#include "media/media_test_util.h"

namespace qv::native {
namespace {

namespace fs = std::filesystem;
using qv::test::ScratchDir;
using qv::testing::ffprobe_facts;
using qv::testing::h264_args;
using qv::testing::make_media;

// Builds the value from the highest byte down: 36 00 00 00 in hex gives 54. The cast stops bytes
// from 0x80 up being sign-extended where char is signed. Nothing checks bounds, so off + 3 must
// lie inside s.
uint32_t le32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return v;
}
uint16_t le16(const std::string& s, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[off]) |
                               (static_cast<uint8_t>(s[off + 1]) << 8));
}

// The first frame as FFmpeg itself decodes it: w x h pixels of blue, green, red, unused.
std::string reference_frame(const fs::path& video) {
  // -noautorotate keeps the stored orientation, as mf_extract_frame does, and bgr0 has the byte
  // order of the bitmap's pixels, so the two can be compared byte by byte.
  auto r = qv::testing::run_tool(
      "ffmpeg", {"-v", "error", "-noautorotate", "-i", video.string(), "-frames:v", "1", "-f",
                 "rawvideo", "-pix_fmt", "bgr0", "-"});
  EXPECT_EQ(r.code, 0) << r.err;
  return r.out;
}

TEST(VideoReaderTest, ProbeMatchesFfprobe) {
  ScratchDir dir;
  const fs::path plain = make_media(dir / "plain.mp4", h264_args(64, 36, 2.0));
  // The odd-sized clip uses yuv444p because H.264 with halved chroma needs even sides.
  const fs::path cases[] = {
      plain,
      make_media(dir / "odd.mp4", h264_args(65, 37, 1.0, "yuv444p")),
      qv::testing::make_rotated_cw90(plain, dir / "rotated.mp4"),
      make_media(dir / "vp8.webm",
                 {"-f", "lavfi", "-i", "testsrc=size=40x30:rate=10", "-t", "1", "-c:v", "libvpx"}),
      make_media(dir / "clip.mov", {"-i", plain.string(), "-c", "copy"}),
  };
  for (const auto& file : cases) {
    uint32_t w = 0, h = 0;
    double d = 0;
    ASSERT_EQ(mf_probe_video(file.c_str(), &w, &h, &d), kMfOk) << file;
    auto want = ffprobe_facts(file);
    EXPECT_EQ(w, want.width) << file;
    EXPECT_EQ(h, want.height) << file;
    EXPECT_NEAR(d, want.duration, 0.05) << file;
  }
}

TEST(VideoReaderTest, FilesWithoutAVideoStreamFail) {
  ScratchDir dir;
  const fs::path audio = make_media(dir / "voice.m4a", {"-f", "lavfi", "-i", "sine=d=1"});
  qv::test::write_file(dir / "text.mp4", "not a video at all");
  for (const fs::path& file : {audio, dir / "text.mp4", dir / "missing.mp4"}) {
    uint32_t w = 0, h = 0, rot = 0;
    double d = 0;
    EXPECT_LT(mf_probe_video(file.c_str(), &w, &h, &d), 0) << file;
    EXPECT_LT(mf_extract_frame(file.c_str(), (dir / "f.bmp").c_str(), &rot), 0) << file;
    // Both started at zero, so a failed probe has not left a size behind.
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(h, 0u);
  }
}

// The bitmap has the documented layout and holds the decoder's first frame at display size.
TEST(VideoReaderTest, FirstFrameBitmapLayoutAndPixels) {
  ScratchDir dir;
  struct Case {
    fs::path file;
    uint32_t w, h;
  } cases[] = {
      // H.264 codes 100 x 50 as 112 x 64 and crops; the bitmap has the display size.
      {make_media(dir / "cropped.mp4", h264_args(100, 50, 0.5)), 100, 50},
      {make_media(dir / "odd.mp4", h264_args(65, 37, 0.5, "yuv444p")), 65, 37},
      {make_media(dir / "vp9.webm", {"-f", "lavfi", "-i", "testsrc=size=33x17:rate=5", "-t", "1",
                                     "-c:v", "libvpx-vp9", "-pix_fmt", "yuv444p"}),
       33, 17},
  };
  for (const auto& c : cases) {
    const fs::path bmp = dir / (c.file.stem().string() + ".bmp");
    // A value no real turn has, so the check for 0 shows that the call wrote it.
    uint32_t rot = 99;
    ASSERT_EQ(mf_extract_frame(c.file.c_str(), bmp.c_str(), &rot), kMfOk) << c.file;
    EXPECT_EQ(rot, 0u);
    const std::string b = qv::test::read_file(bmp);
    // Four bytes a pixel keep rows aligned without padding even at odd widths: 33 x 17 x 4 = 2244,
    // and with the 54 header bytes the file has 2298.
    const uint32_t pixel_bytes = c.w * c.h * 4;
    ASSERT_EQ(b.size(), 54 + pixel_bytes) << c.file;
    EXPECT_EQ(b.substr(0, 2), "BM");
    EXPECT_EQ(le32(b, 2), 54 + pixel_bytes);
    EXPECT_EQ(le32(b, 6), 0u);
    EXPECT_EQ(le32(b, 10), 54u);
    EXPECT_EQ(le32(b, 14), 40u);
    EXPECT_EQ(le32(b, 18), c.w);
    // A negative height means rows run from the top down, the order of FFmpeg's raw output.
    EXPECT_EQ(static_cast<int32_t>(le32(b, 22)), -static_cast<int32_t>(c.h));
    EXPECT_EQ(le16(b, 26), 1);
    EXPECT_EQ(le16(b, 28), 32);
    for (size_t off = 30; off < 54; off += 4) EXPECT_EQ(le32(b, off), 0u) << off;

    const std::string want = reference_frame(c.file);
    ASSERT_EQ(want.size(), pixel_bytes) << c.file;
    int worst = 0;
    for (size_t i = 0; i < pixel_bytes; ++i) {
      if (i % 4 == 3) continue;  // the unused byte
      // Both bytes go through uint8_t first; as signed char, 127 and 128 would seem 255 apart
      // instead of 1.
      worst = std::max(worst, std::abs(int(uint8_t(b[54 + i])) - int(uint8_t(want[i]))));
    }
    EXPECT_LE(worst, 3) << c.file;  // the same colour conversion up to rounding
  }
}

TEST(VideoReaderTest, RotatedVideoReportsTheTurnAndKeepsStoredOrientation) {
  ScratchDir dir;
  const fs::path plain = make_media(dir / "plain.mp4", h264_args(64, 36, 0.5));
  const fs::path rotated = qv::testing::make_rotated_cw90(plain, dir / "rotated.mp4");
  uint32_t rot = 0;
  ASSERT_EQ(mf_extract_frame(rotated.c_str(), (dir / "r.bmp").c_str(), &rot), kMfOk);
  EXPECT_EQ(rot, 90u);
  const std::string b = qv::test::read_file(dir / "r.bmp");
  EXPECT_EQ(le32(b, 18), 64u);
  EXPECT_EQ(static_cast<int32_t>(le32(b, 22)), -36);

  uint32_t w = 0, h = 0;
  double d = 0;
  ASSERT_EQ(mf_probe_video(rotated.c_str(), &w, &h, &d), kMfOk);
  EXPECT_EQ(w, 36u);
  EXPECT_EQ(h, 64u);
}

TEST(VideoReaderTest, FramesAboveThePixelLimitAreRefused) {
  ScratchDir dir;
  // 8001 x 8000 is just over 64,000,000 pixels.
  const fs::path big =
      make_media(dir / "big.mkv", {"-f", "lavfi", "-i", "color=c=gray:s=16x16", "-vf",
                                   "scale=8001:8000", "-frames:v", "1", "-c:v", "png"});
  uint32_t rot = 0;
  // 8001 x 8000 = 64,008,000. One flat colour packs into a small PNG, so it is the decoded size
  // that is refused, not the file's.
  EXPECT_LT(mf_extract_frame(big.c_str(), (dir / "big.bmp").c_str(), &rot), 0);
}

// A path is a file name, never a protocol: "concat:" would otherwise open the named files.
TEST(VideoReaderTest, PathsAreNeverOpenedAsProtocols) {
  ScratchDir dir;
  const fs::path plain = make_media(dir / "plain.mp4", h264_args(16, 16, 0.3));
  // Both names lead to a real clip, so opened as a protocol this would find data; taken as a file
  // name it matches nothing.
  const std::string url = "concat:" + plain.string() + "|" + plain.string();
  uint32_t w = 0, h = 0, rot = 0;
  double d = 0;
  EXPECT_LT(mf_probe_video(url.c_str(), &w, &h, &d), 0);
  EXPECT_LT(mf_extract_frame(url.c_str(), (dir / "f.bmp").c_str(), &rot), 0);
  EXPECT_FALSE(fs::exists(dir / "f.bmp"));
}

TEST(VideoReaderTest, UnwritableBitmapPathFails) {
  ScratchDir dir;
  const fs::path plain = make_media(dir / "plain.mp4", h264_args(16, 16, 0.3));
  uint32_t rot = 0;
  // The clip is good, so the failure comes from the write: the call does not create the missing
  // folder.
  EXPECT_EQ(mf_extract_frame(plain.c_str(), (dir / "no-folder" / "f.bmp").c_str(), &rot), kMfEFail);
}

}  // namespace
}  // namespace qv::native
