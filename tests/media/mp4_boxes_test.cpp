/*
 * Builds MP4 files byte by byte in memory and checks the size, duration or error that
 * read_mp4_info and video_facts report for them. The writers nest: box adds size and type,
 * full_box adds version and flags, and trak, moov, traf and moof assemble those into headers and
 * fragments. The facts helper runs both reading stages in order, while read stops after the first,
 * so a test chooses which stage may fail. The last test feeds files from the fixture directory
 * through the same path.
 */
#include "media/mp4_boxes.h"

#include "common/build_paths.h"

// The hand-made box specs below name only the fields each case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qv::media::mp4 {
namespace {

// ---- a small MP4 writer for hand-made headers -------------------------------------------

std::string u32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string u64(uint64_t v) { return u32(uint32_t(v >> 32)) + u32(uint32_t(v)); }
std::string u16(uint16_t v) { return {char(v >> 8), char(v)}; }
// The size field counts its own 8 header bytes, so box("mdat", "xxxx") declares 12. The type has
// to be exactly four characters, or the body starts at the wrong offset.
std::string box(const std::string& type, const std::string& body) {
  return u32(uint32_t(8 + body.size())) + type + body;
}
// Flags take 24 bits: the top byte goes out first, then u16 keeps the lower 16, so 0x100 becomes
// 00 01 00.
std::string full_box(const std::string& type, uint8_t version, uint32_t flags,
                     const std::string& body) {
  return box(type, std::string(1, char(version)) + std::string(1, char(flags >> 16)) +
                       u16(uint16_t(flags)) + body);
}

// 1.0 in 16.16 fixed point. The last matrix entry is 2.30 fixed point instead, which is why 1.0 is
// 0x40000000 there.
constexpr int32_t kOne = 0x10000;
using Matrix = std::array<int32_t, 9>;
constexpr Matrix kIdentity = {kOne, 0, 0, 0, kOne, 0, 0, 0, 0x40000000};

// Version 0 means 32-bit times and duration. The 80 zero bytes fill the fixed fields after the
// duration, from rate to next track id.
std::string mvhd(uint32_t timescale, uint32_t duration) {
  return full_box("mvhd", 0, 0,
                  u32(0) + u32(0) + u32(timescale) + u32(duration) + std::string(80, '\0'));
}

struct TrackSpec {
  uint32_t id = 1;
  std::string handler = "vide";
  uint32_t width = 0, height = 0;  // track header, integer pixels
  Matrix matrix = kIdentity;
  uint32_t timescale = 1000;
  // When unset, trak leaves out the sample table, so the track header is the sole source of a
  // size.
  std::optional<std::pair<uint16_t, uint16_t>> avc;  // AVC sample entry size
};

// The field order and zero padding follow the version 0 box layouts, so adding or dropping a byte
// shifts what comes after it.
std::string trak(const TrackSpec& t) {
  std::string m;
  for (int32_t v : t.matrix) m += u32(uint32_t(v));
  // Width and height are stored as 16.16, hence the shift by 16; a value above 65535 would lose
  // its top bits.
  std::string tkhd =
      full_box("tkhd", 0, 3,
               u32(0) + u32(0) + u32(t.id) + u32(0) + u32(0) + std::string(8, '\0') +
                   std::string(8, '\0') + m + u32(t.width << 16) + u32(t.height << 16));
  std::string mdhd = full_box("mdhd", 0, 0, u32(0) + u32(0) + u32(t.timescale) + u32(0) + u32(0));
  std::string hdlr = full_box("hdlr", 0, 0, u32(0) + t.handler + std::string(13, '\0'));
  std::string stbl;
  if (t.avc) {
    // The 24 zero bytes put width and height at their place in a visual sample entry, and the 50
    // after them complete its fixed part.
    std::string entry = box("avc1", std::string(24, '\0') + u16(t.avc->first) + u16(t.avc->second) +
                                        std::string(50, '\0'));
    stbl = box("stbl", full_box("stsd", 0, 0, u32(1) + entry));
  }
  return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", stbl)));
}

// Extra bytes land inside moov after the tracks, which is where the fragment tests put their mvex
// box.
std::string moov(uint32_t timescale, uint32_t duration, const std::vector<TrackSpec>& tracks,
                 const std::string& extra = {}) {
  std::string body = mvhd(timescale, duration);
  for (const auto& t : tracks) body += trak(t);
  return box("moov", body + extra);
}

std::string trex(uint32_t track, uint32_t default_duration) {
  return full_box("trex", 0, 0, u32(track) + u32(1) + u32(default_duration) + u32(0) + u32(0));
}

// The sample count is written as given and not derived from the list, so a case that lists
// durations must keep the two in step.
struct TrafSpec {
  uint32_t track = 1;
  std::optional<uint32_t> tfhd_default;
  std::optional<uint64_t> decode_time;
  bool has_run = true;
  uint32_t samples = 0;
  std::vector<uint32_t> durations;  // empty: none listed
};

// Optional fields have to be announced in the flags: 0x8 in tfhd for a default duration, 0x100 in
// trun for a duration per sample. The tfdt box uses version 1 because its time is written as 64
// bits.
std::string traf(const TrafSpec& s) {
  std::string tfhd = full_box("tfhd", 0, s.tfhd_default ? 0x8 : 0,
                              u32(s.track) + (s.tfhd_default ? u32(*s.tfhd_default) : ""));
  std::string body = tfhd;
  if (s.decode_time) body += full_box("tfdt", 1, 0, u64(*s.decode_time));
  if (s.has_run) {
    std::string run = u32(s.samples);
    for (uint32_t d : s.durations) run += u32(d);
    body += full_box("trun", 0, s.durations.empty() ? 0 : 0x100, run);
  }
  return box("traf", body);
}

std::string moof(const std::vector<TrafSpec>& trafs) {
  std::string body = full_box("mfhd", 0, 0, u32(1));
  for (const auto& t : trafs) body += traf(t);
  return box("moof", body);
}

Parsed<Mp4Info> read(const std::string& bytes) {
  MemorySource src(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return read_mp4_info(src, bytes.size());
}

// A read error is passed on unchanged, so a test sees one result type for both stages and tells
// failures apart by kind and message.
Parsed<VideoFacts> facts(const std::string& bytes) {
  auto info = read(bytes);
  if (!info) return info.error();
  return video_facts(*info);
}

std::string ftyp() { return box("ftyp", "isom" + u32(512) + "isomiso2avc1mp41"); }

// ---- tests --------------------------------------------------------------------------------

TEST(Mp4BoxesTest, QuarterTurnMatricesSwapTheSizeHalfTurnsDoNot) {
  // The scaled case doubles one matrix entry, which pins that a quarter turn swaps the size just
  // for unit entries.
  struct Case {
    const char* name;
    Matrix matrix;
    bool swapped;
  } cases[] = {
      {"identity", kIdentity, false},
      {"90", {0, kOne, 0, -kOne, 0, 0, 0, 0, 0x40000000}, true},
      {"270", {0, -kOne, 0, kOne, 0, 0, 0, 0, 0x40000000}, true},
      {"180", {-kOne, 0, 0, 0, -kOne, 0, 0, 0, 0x40000000}, false},
      {"scaled quarter turn", {0, 2 * kOne, 0, -kOne, 0, 0, 0, 0, 0x40000000}, false},
  };
  for (const auto& c : cases) {
    TrackSpec t{.width = 1920, .height = 1080, .matrix = c.matrix};
    auto f = facts(ftyp() + moov(1000, 2500, {t}));
    ASSERT_TRUE(f) << c.name << ": " << f.error().message;
    EXPECT_EQ(f->width, c.swapped ? 1080u : 1920u) << c.name;
    EXPECT_EQ(f->height, c.swapped ? 1920u : 1080u) << c.name;
    EXPECT_DOUBLE_EQ(f->duration, 2.5) << c.name;
  }
}

TEST(Mp4BoxesTest, PicksTheLargestVideoTrackAndPrefersTheAvcEntrySize) {
  TrackSpec audio{.id = 1, .handler = "soun"};
  TrackSpec small{.id = 2, .width = 320, .height = 240};
  // The header says 720 and the AVC entry 736, so the expected 736 can come from nowhere but the
  // entry.
  TrackSpec large{
      .id = 3, .width = 1280, .height = 720, .avc = std::pair<uint16_t, uint16_t>{1280, 736}};
  auto f = facts(moov(600, 600, {audio, small, large}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280u);
  EXPECT_EQ(f->height, 736u);

  // No track typed video: the first one with a size.
  TrackSpec other{.id = 4, .handler = "text", .width = 0, .height = 0};
  TrackSpec sized{.id = 5, .handler = "meta", .width = 64, .height = 48};
  auto g = facts(moov(1, 1, {other, sized}));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 64u);
  EXPECT_EQ(g->height, 48u);

  // A file with sound alone is still a success, reported as 0 x 0 rather than as an error.
  auto none = facts(moov(1, 1, {audio}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->width, 0u);
  EXPECT_EQ(none->height, 0u);
}

// All ones in the 32-bit field means the duration is unknown. A zero timescale also succeeds, so
// code that uses the duration has to check that it is finite.
TEST(Mp4BoxesTest, AllOnesMovieDurationCountsAsZero) {
  TrackSpec t{.width = 16, .height = 16};
  auto f = facts(moov(1000, 0xFFFFFFFFu, {t}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->duration, 0.0);
  auto z = facts(moov(0, 100, {t}));  // no timescale: not a finite duration
  ASSERT_TRUE(z);
  EXPECT_FALSE(std::isfinite(z->duration));
}

// The movie header says duration 0, so the expected length has to come from the fragments. It is
// counted from the first decode time: with 1000 as start, 100 ticks and then 50 + 50 end at 1200,
// and (1200 - 1000) / 100 gives 2.0 s. The case with track 7 has no run, which would be a timing
// error if that track were not skipped.
TEST(Mp4BoxesTest, FragmentedDurations) {
  TrackSpec video{.id = 1, .width = 16, .height = 16, .timescale = 100};
  struct Case {
    const char* name;
    std::string extra_moov;  // e.g. mvex
    std::vector<std::vector<TrafSpec>> fragments;
    double duration;    // when ok
    const char* error;  // else the timing text
  } cases[] = {
      {"per-sample durations", "", {{{.samples = 3, .durations = {100, 100, 100}}}}, 3.0, nullptr},
      {"fragment header default", "", {{{.tfhd_default = 50, .samples = 4}}}, 2.0, nullptr},
      {"movie extends default", box("mvex", trex(1, 25)), {{{.samples = 4}}}, 1.0, nullptr},
      {"extends box names another track",
       box("mvex", trex(9, 25)),
       {{{.samples = 4}}},
       0,
       "视频分片时长未知"},
      {"no default anywhere", "", {{{.samples = 4}}}, 0, "视频分片时长未知"},
      {"fragment without run", "", {{{.has_run = false}}}, 0, "视频分片缺少时序"},
      {"decode time then continuation",
       "",
       {{{.decode_time = 1000, .samples = 1, .durations = {100}}},
        {{.samples = 2, .durations = {50, 50}}}},
       2.0,
       nullptr},
      {"end overflows 64 bits",
       "",
       {{{.decode_time = ~uint64_t{0} - 10, .samples = 1, .durations = {100}}}},
       0,
       "视频分片时长溢出"},
      {"other track's fragments are ignored",
       "",
       {{{.track = 7, .has_run = false}, {.samples = 1, .durations = {100}}}},
       1.0,
       nullptr},
  };
  for (const auto& c : cases) {
    // The movie timescale of 1000 differs from the track's 100 on purpose: 300 ticks must give 3.0
    // s, not 0.3.
    std::string file = ftyp() + moov(1000, 0, {video}, c.extra_moov);
    for (const auto& f : c.fragments) file += moof(f);
    auto got = facts(file);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, Mp4Error::Kind::Timing) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_DOUBLE_EQ(got->duration, c.duration) << c.name;
    }
  }

  // A zero track timescale is a timing error once fragments are measured, unlike a zero movie
  // timescale, which yields a non-finite duration.
  TrackSpec no_scale{.id = 1, .width = 16, .height = 16, .timescale = 0};
  auto bad = facts(moov(1000, 0, {no_scale}) + moof({{.samples = 1, .durations = {10}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "视频分片时间基无效");
}

TEST(Mp4BoxesTest, MalformedStructureIsAFormatErrorNeverAnOverread) {
  TrackSpec t{.width = 16, .height = 16};
  const std::string good = moov(1000, 1000, {t});
  std::string child_overruns = good;
  // Offset 8 skips the moov header, so index 11 is the low byte of the mvhd size, which goes from
  // 108 to 127. Stepping by that size lands 19 bytes into trak, where 03 00 00 00 would be taken
  // as the next box size.
  child_overruns[8 + 3] = char(0x7F);  // mvhd claims more than moov holds
  // The run claims 0x40000000 durations of 4 bytes but holds none. The product is 2^32, which
  // wraps to 0 in 32 bits, so a bounds check has to be computed in a wider type.
  std::string huge_trun = moov(1000, 0, {t}) +
                          box("moof", box("traf", full_box("tfhd", 0, 0, u32(1)) +
                                                      full_box("trun", 0, 0x100, u32(0x40000000))));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no moov", ftyp() + box("mdat", "xxxx")},
      {"moov cut short", good.substr(0, good.size() - 10)},
      {"child exceeds parent", child_overruns},
      {"box smaller than header", u32(4) + "moov"},
      {"large size smaller than header", u32(1) + "moov" + u64(8)},
      {"trun table exceeds box", huge_trun},
      {"traf without tfhd", good + box("moof", box("traf", ""))},
      {"two moov", good + good},
      {"short tkhd", box("moov", mvhd(1, 1) + box("trak", full_box("tkhd", 0, 0, "")))},
  };
  for (const auto& c : cases) {
    // Calling read instead of facts requires the first stage to reject the bytes itself.
    auto r = read(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, Mp4Error::Kind::Format) << c.name;
    EXPECT_FALSE(r.error().message.empty()) << c.name;
  }
}

TEST(Mp4BoxesTest, CutOffMediaDataAfterTheHeadersStillReads) {
  TrackSpec t{.width = 32, .height = 18};
  // The mdat box declares 1000000 bytes but 7 follow its header. This is accepted because the
  // headers are complete; a moov cut short is an error in the test above.
  std::string file = ftyp() + moov(1000, 4000, {t}) + u32(1000000) + "mdat" + "partial";
  auto f = facts(file);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->width, 32u);
  EXPECT_DOUBLE_EQ(f->duration, 4.0);
}

// Seeds of the fuzz target and any input it ever crashed on stay readable without a crash.
TEST(Mp4BoxesTest, FixtureFilesReadWithoutFault) {
  const std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR) / "tests/fixtures/mp4";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto info = read(bytes);
    // The result is dropped because a non-seed file may be read or refused, as long as neither
    // stage crashes.
    if (info) (void)video_facts(*info);
    if (entry.path().filename().string().starts_with("seed")) {
      ASSERT_TRUE(info) << entry.path();
      auto f = video_facts(*info);
      ASSERT_TRUE(f) << entry.path() << ": " << f.error().message;
      EXPECT_EQ(f->width, 16u);
      EXPECT_EQ(f->height, 16u);
      EXPECT_NEAR(f->duration, 0.4, 0.05) << entry.path();
    }
    ++seen;
  }
  // Without a minimum count, an empty directory would let the test pass having read nothing.
  EXPECT_GE(seen, 4);
}

}  // namespace
}  // namespace qv::media::mp4
