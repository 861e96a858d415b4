/*
 * Reads the size and duration of an MP4 from its header boxes, without touching the media samples.
 * read_mp4_info walks the top-level boxes through a ByteSource and descends into moov and moof,
 * where the parse functions fill one Mp4Info; unrecognised boxes are stepped over by their size.
 * video_facts then works on that Mp4Info alone, choosing the picture track and computing the
 * duration from the movie header or, for fragmented files, from the fragments. The first error
 * ends the walk and is passed up unchanged through MP4_TRY.
 */
#include "media/mp4_boxes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv::media::mp4 {
namespace {

// Leaf boxes are read whole; a real header box is far below this.
constexpr uint64_t kMaxLeafBytes = 16u << 20;
// Bounds on what a hostile file can make us keep in memory.
constexpr size_t kMaxTracks = 4096;
constexpr size_t kMaxTrackFragments = 1u << 20;  // also bounds movie fragments and runs
constexpr size_t kMaxRunsPerTrackFragment = 1u << 16;

// Packs four characters in the order be32 reads a box type, so "moov" becomes 0x6D6F6F76. The
// array of 5 is four characters plus the terminator, which makes other lengths fail to compile.
constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// Yields the value of a Parsed expression or returns its error from the enclosing function. It
// relies on the GNU statement expression extension. Inside a lambda it leaves only the lambda, so
// the surrounding for_each_child call needs its own MP4_TRY or return to pass the error on.
#define MP4_TRY(...)                                   \
  ({                                                   \
    auto&& mp4_try_ = (__VA_ARGS__);                   \
    if (!mp4_try_) return std::move(mp4_try_.error()); \
    std::move(*mp4_try_);                              \
  })

Mp4Error parse_error(std::string_view why) {
  return Mp4Error{Mp4Error::Kind::Format, 0, std::string(why)};
}
Mp4Error timing_error(const char* text) { return Mp4Error{Mp4Error::Kind::Timing, 0, text}; }

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

// Offsets are absolute positions in the source, and size includes the header. read_box_header
// keeps size at or above header, so body_size cannot wrap.
struct Box {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t header = 0;
  uint64_t size = 0;
  uint64_t body() const { return offset + header; }
  uint64_t end() const { return offset + size; }
  uint64_t body_size() const { return size - header; }
};

// Reads the box header at `pos` inside [pos, end). `nullopt` with `overrun` set when the box
// claims more bytes than its parent has.
Parsed<Box> read_box_header(ByteSource& src, uint64_t pos, uint64_t end, bool& overrun) {
  overrun = false;
  // The order matters: end < pos must be ruled out before the subtraction, which would otherwise
  // wrap to a huge length.
  if (end < pos || end - pos < 8) return parse_error("truncated box header");
  uint8_t h[16];
  MP4_TRY(src.read_at(pos, h, 8));
  Box b;
  b.offset = pos;
  b.type = be32(h + 4);
  uint64_t size = be32(h);
  b.header = 8;
  // A 32-bit size of 1 says that the real size follows the type as a 64-bit value, which makes the
  // header 16 bytes long.
  if (size == 1) {
    if (end - pos < 16) return parse_error("truncated large box header");
    MP4_TRY(src.read_at(pos + 8, h + 8, 8));
    size = be64(h + 8);
    b.header = 16;
  } else if (size == 0) {
    size = end - pos;  // runs to the end of its parent
  }
  // Besides protecting body_size, this guarantees that end() lies past pos, so loops stepping from
  // box to box always move forward.
  if (size < b.header) return parse_error("box smaller than its header");
  if (size > end - pos) {
    overrun = true;
    // The size is clamped to the parent, and the caller decides whether an overrun is an error.
    b.size = end - pos;
    return b;
  }
  b.size = size;
  return b;
}

Parsed<std::vector<uint8_t>> read_body(ByteSource& src, const Box& b) {
  // The claimed size is checked before the vector is allocated, so a false size cannot force a
  // huge allocation.
  if (b.body_size() > kMaxLeafBytes) return parse_error("header box too large");
  std::vector<uint8_t> data(static_cast<size_t>(b.body_size()));
  if (!data.empty()) MP4_TRY(src.read_at(b.body(), data.data(), data.size()));
  return data;
}

// Bounds-checked big-endian reader over one box body.
class Cursor {
 public:
  Cursor(const std::vector<uint8_t>& d, const char* what) : d_(d), what_(what) {}
  // pos_ moves only after need() succeeds, so it never exceeds the size and the subtraction cannot
  // wrap.
  bool has(size_t n) const { return n <= d_.size() - pos_; }
  Parsed<Ok> need(size_t n) const {
    if (!has(n)) return parse_error(std::string(what_) + " box too short");
    return Ok{};
  }
  Parsed<uint8_t> u8() {
    MP4_TRY(need(1));
    return d_[pos_++];
  }
  Parsed<uint16_t> u16() {
    MP4_TRY(need(2));
    uint16_t v = uint16_t((d_[pos_] << 8) | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Parsed<uint32_t> u32() {
    MP4_TRY(need(4));
    uint32_t v = be32(d_.data() + pos_);
    pos_ += 4;
    return v;
  }
  Parsed<uint64_t> u64() {
    MP4_TRY(need(8));
    uint64_t v = be64(d_.data() + pos_);
    pos_ += 8;
    return v;
  }
  Parsed<Ok> skip(size_t n) {
    MP4_TRY(need(n));
    pos_ += n;
    return Ok{};
  }

 private:
  // Borrowed, so the body vector must outlive the cursor.
  const std::vector<uint8_t>& d_;
  const char* what_;
  size_t pos_ = 0;
};

// Calls `fn(box)` for each child box in [begin, end). A child running past its parent is an
// error.
template <class Fn>
Parsed<Ok> for_each_child(ByteSource& src, uint64_t begin, uint64_t end, Fn&& fn) {
  uint64_t pos = begin;
  // Children must fill the parent exactly: 1 to 7 leftover bytes fail as a truncated header, while
  // read_mp4_info tolerates them at the end of the file.
  while (pos < end) {
    bool overrun = false;
    Box b = MP4_TRY(read_box_header(src, pos, end, overrun));
    if (overrun) return parse_error("box exceeds its parent");
    MP4_TRY(fn(b));
    pos = b.end();
  }
  return Ok{};
}

Parsed<Ok> parse_mvhd(ByteSource& src, const Box& b, Mp4Info& info) {
  auto data = MP4_TRY(read_body(src, b));
  Cursor c(data, "mvhd");
  uint8_t version = MP4_TRY(c.u8());
  MP4_TRY(c.skip(3));
  // Kept because video_facts needs the version to recognise the 32-bit form of an unknown
  // duration.
  info.movie_header_version = version;
  // Version 1 stores the creation and modification times and the duration in 64 bits, so 16 bytes
  // are skipped instead of 8 and the duration is read with u64.
  if (version == 1) {
    MP4_TRY(c.skip(16));
    info.movie_timescale = MP4_TRY(c.u32());
    info.movie_duration = MP4_TRY(c.u64());
  } else {
    MP4_TRY(c.skip(8));
    info.movie_timescale = MP4_TRY(c.u32());
    info.movie_duration = MP4_TRY(c.u32());
  }
  return Ok{};
}

// Collects what the boxes of one trak say. Both sizes are held until the whole trak has been read,
// so the order of tkhd and mdia does not matter.
struct TrackParse {
  Track track;
  bool have_avc = false;
  uint32_t tkhd_width = 0, tkhd_height = 0;
  uint32_t avc_width = 0, avc_height = 0;
};

Parsed<Ok> parse_tkhd(ByteSource& src, const Box& b, TrackParse& t) {
  auto data = MP4_TRY(read_body(src, b));
  Cursor c(data, "tkhd");
  uint8_t version = MP4_TRY(c.u8());
  MP4_TRY(c.skip(3));
  if (version == 1) {
    MP4_TRY(c.skip(16));
    t.track.track_id = MP4_TRY(c.u32());
    MP4_TRY(c.skip(4 + 8));
  } else {
    MP4_TRY(c.skip(8));
    t.track.track_id = MP4_TRY(c.u32());
    MP4_TRY(c.skip(4 + 4));
  }
  // Steps over reserved bytes, layer, alternate group, volume and more reserved bytes, 16 in all,
  // to reach the matrix.
  MP4_TRY(c.skip(8 + 2 + 2 + 2 + 2));
  for (auto& m : t.track.matrix) m = static_cast<int32_t>(MP4_TRY(c.u32()));
  // Width and height are 16.16 fixed point; the shift keeps the whole pixels, so 0x05000000
  // becomes 1280.
  t.tkhd_width = MP4_TRY(c.u32()) >> 16;
  t.tkhd_height = MP4_TRY(c.u32()) >> 16;
  return Ok{};
}

Parsed<Ok> parse_mdhd(ByteSource& src, const Box& b, TrackParse& t) {
  auto data = MP4_TRY(read_body(src, b));
  Cursor c(data, "mdhd");
  uint8_t version = MP4_TRY(c.u8());
  MP4_TRY(c.skip(3));
  MP4_TRY(c.skip(version == 1 ? 16 : 8));
  t.track.timescale = MP4_TRY(c.u32());
  return Ok{};
}

Parsed<Ok> parse_hdlr(ByteSource& src, const Box& b, TrackParse& t) {
  auto data = MP4_TRY(read_body(src, b));
  Cursor c(data, "hdlr");
  // Skips version, flags and a predefined field, 4 bytes each for the first two together and the
  // last, to reach the handler type.
  MP4_TRY(c.skip(8));
  t.track.is_video = MP4_TRY(c.u32()) == fourcc("vide");
  return Ok{};
}

// Reads only the entry headers and the size fields, not the whole box, so the leaf size limit does
// not apply here.
Parsed<Ok> parse_stsd(ByteSource& src, const Box& b, TrackParse& t) {
  if (b.body_size() < 8) return parse_error("stsd box too short");
  uint8_t head[8];
  MP4_TRY(src.read_at(b.body(), head, 8));
  uint32_t count = be32(head + 4);
  uint64_t pos = b.body() + 8;
  // The claimed count alone is not relied on: the end of the box stops the loop as well, and so
  // does the first AVC entry, whose size is the one kept.
  for (uint32_t i = 0; i < count && pos < b.end() && !t.have_avc; ++i) {
    bool overrun = false;
    Box e = MP4_TRY(read_box_header(src, pos, b.end(), overrun));
    if (overrun) return parse_error("sample entry exceeds stsd");
    if (e.type == fourcc("avc1") || e.type == fourcc("avc3")) {
      // Visual sample entry: 6 reserved, data reference index, 16 pre-defined, then size.
      if (e.body_size() < 28) return parse_error("avc sample entry too short");
      uint8_t v[4];
      // The fields listed above take 24 bytes, then width and height take two each, hence the
      // minimum of 28. Bytes 05 00 02 D0 give 1280 x 720.
      MP4_TRY(src.read_at(e.body() + 24, v, 4));
      t.avc_width = uint32_t((v[0] << 8) | v[1]);
      t.avc_height = uint32_t((v[2] << 8) | v[3]);
      t.have_avc = true;
    }
    pos = e.end();
  }
  return Ok{};
}

// Nested visitors descend through mdia, minf and stbl to stsd. A missing child is not an error;
// its fields keep their defaults.
Parsed<Ok> parse_trak(ByteSource& src, const Box& trak, Mp4Info& info) {
  if (info.tracks.size() >= kMaxTracks) return parse_error("too many tracks");
  TrackParse t;
  MP4_TRY(for_each_child(src, trak.body(), trak.end(), [&](const Box& b) -> Parsed<Ok> {
    if (b.type == fourcc("tkhd")) return parse_tkhd(src, b, t);
    if (b.type != fourcc("mdia")) return Ok{};
    return for_each_child(src, b.body(), b.end(), [&](const Box& m) -> Parsed<Ok> {
      if (m.type == fourcc("mdhd")) return parse_mdhd(src, m, t);
      if (m.type == fourcc("hdlr")) return parse_hdlr(src, m, t);
      if (m.type != fourcc("minf")) return Ok{};
      return for_each_child(src, m.body(), m.end(), [&](const Box& n) -> Parsed<Ok> {
        if (n.type != fourcc("stbl")) return Ok{};
        return for_each_child(src, n.body(), n.end(), [&](const Box& s) -> Parsed<Ok> {
          if (s.type == fourcc("stsd")) return parse_stsd(src, s, t);
          return Ok{};
        });
      });
    });
  }));
  // The coded size from the AVC entry wins over the tkhd size, which is a presentation size and
  // may be scaled. Other codecs fall back to tkhd.
  t.track.width = t.have_avc ? t.avc_width : t.tkhd_width;
  t.track.height = t.have_avc ? t.avc_height : t.tkhd_height;
  info.tracks.push_back(t.track);
  return Ok{};
}

Parsed<Ok> parse_mvex(ByteSource& src, const Box& mvex, Mp4Info& info) {
  // An mvex without any trex still leaves an empty list, which stays distinct from having no mvex.
  if (!info.track_extends) info.track_extends.emplace();
  return for_each_child(src, mvex.body(), mvex.end(), [&](const Box& b) -> Parsed<Ok> {
    if (b.type != fourcc("trex")) return Ok{};
    if (info.track_extends->size() >= kMaxTracks) return parse_error("too many trex");
    auto data = MP4_TRY(read_body(src, b));
    Cursor c(data, "trex");
    MP4_TRY(c.skip(4));
    TrackExtends te;
    te.track_id = MP4_TRY(c.u32());
    MP4_TRY(c.skip(4));
    te.default_sample_duration = MP4_TRY(c.u32());
    info.track_extends->push_back(te);
    return Ok{};
  });
}

Parsed<Ok> parse_moov(ByteSource& src, const Box& moov, Mp4Info& info) {
  return for_each_child(src, moov.body(), moov.end(), [&](const Box& b) -> Parsed<Ok> {
    if (b.type == fourcc("mvhd")) return parse_mvhd(src, b, info);
    if (b.type == fourcc("trak")) return parse_trak(src, b, info);
    if (b.type == fourcc("mvex")) return parse_mvex(src, b, info);
    return Ok{};
  });
}

// Adds one run to the fragment, keeping the sample count and the sum of the durations rather than
// the table itself.
Parsed<Ok> parse_trun(ByteSource& src, const Box& b, TrackFragment& tf) {
  if (tf.runs.size() >= kMaxRunsPerTrackFragment) return parse_error("too many runs");
  auto data = MP4_TRY(read_body(src, b));
  Cursor c(data, "trun");
  MP4_TRY(c.skip(1));
  uint32_t flags = (uint32_t(MP4_TRY(c.u8())) << 16) | MP4_TRY(c.u16());
  TrackRun run;
  run.sample_count = MP4_TRY(c.u32());
  // Flag 0x1 announces a data offset and 0x4 the first sample's flags; both sit before the sample
  // table and must be skipped to reach it.
  if (flags & 0x1) MP4_TRY(c.skip(4));
  if (flags & 0x4) MP4_TRY(c.skip(4));
  // Each of the four flags adds one 4-byte field to every table entry: duration, size, flags and
  // composition offset. Flags 0x300 give 8 bytes per entry.
  size_t entry = 0;
  for (uint32_t bit : {0x100u, 0x200u, 0x400u, 0x800u})
    if (flags & bit) entry += 4;
  // The table must fit in the box before any of it is walked.
  if (entry != 0 && uint64_t(run.sample_count) * entry > data.size())
    return parse_error("trun sample table exceeds its box");
  run.has_durations = (flags & 0x100) != 0;
  if (run.has_durations) {
    // The duration comes first in an entry, so the remaining entry - 4 bytes are skipped. Two
    // samples lasting 1000 and 1001 leave a sum of 2001.
    for (uint32_t i = 0; i < run.sample_count; ++i) {
      uint32_t d = MP4_TRY(c.u32());
      MP4_TRY(c.skip(entry - 4));
      if (__builtin_add_overflow(run.duration_sum, uint64_t{d}, &run.duration_sum))
        return timing_error("视频分片时长溢出");
    }
  }
  tf.runs.push_back(run);
  return Ok{};
}

Parsed<Ok> parse_traf(ByteSource& src, const Box& traf, MovieFragment& mf) {
  TrackFragment tf;
  bool have_tfhd = false;
  MP4_TRY(for_each_child(src, traf.body(), traf.end(), [&](const Box& b) -> Parsed<Ok> {
    if (b.type == fourcc("tfhd")) {
      auto data = MP4_TRY(read_body(src, b));
      Cursor c(data, "tfhd");
      MP4_TRY(c.skip(1));
      uint32_t flags = (uint32_t(MP4_TRY(c.u8())) << 16) | MP4_TRY(c.u16());
      tf.track_id = MP4_TRY(c.u32());
      // The optional fields come in flag order, so the base data offset (8 bytes) and the sample
      // description index (4 bytes) must be passed before the default duration.
      if (flags & 0x1) MP4_TRY(c.skip(8));
      if (flags & 0x2) MP4_TRY(c.skip(4));
      if (flags & 0x8) tf.default_sample_duration = MP4_TRY(c.u32());
      have_tfhd = true;
      return Ok{};
    }
    if (b.type == fourcc("tfdt")) {
      auto data = MP4_TRY(read_body(src, b));
      Cursor c(data, "tfdt");
      uint8_t version = MP4_TRY(c.u8());
      MP4_TRY(c.skip(3));
      // Version 1 holds a 64-bit time, others a 32-bit one. Without a tfdt the field stays unset
      // and video_facts continues from the earlier fragments.
      tf.base_decode_time = version == 1 ? MP4_TRY(c.u64()) : uint64_t{MP4_TRY(c.u32())};
      return Ok{};
    }
    if (b.type == fourcc("trun")) return parse_trun(src, b, tf);
    return Ok{};
  }));
  // Only tfhd names the track, and video_facts matches fragments to tracks by that id.
  if (!have_tfhd) return parse_error("traf without tfhd");
  mf.track_fragments.push_back(std::move(tf));
  return Ok{};
}

}  // namespace

Parsed<Ok> MemorySource::read_at(uint64_t offset, void* out, size_t len) {
  // Comparing len with what remains after offset avoids the overflow that offset + len could
  // produce.
  if (offset > size_ || len > size_ - offset)
    return Mp4Error{Mp4Error::Kind::Io, 0, "read past end of data"};
  if (len) std::memcpy(out, data_ + offset, len);
  return Ok{};
}

// Repeats pread until len bytes have arrived, since one call may return fewer. pread leaves the
// descriptor's own position untouched.
Parsed<Ok> FdSource::read_at(uint64_t offset, void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    if (offset > uint64_t(std::numeric_limits<off_t>::max()))
      return Mp4Error{Mp4Error::Kind::Io, EINVAL, {}};
    ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Mp4Error{Mp4Error::Kind::Io, errno, {}};
    }
    // End of file before len bytes is an error with code 0 and a text, because errno says nothing
    // in this case.
    if (n == 0) return Mp4Error{Mp4Error::Kind::Io, 0, "failed to fill whole buffer"};
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return Ok{};
}

// Accepts moov and moof in either order, since nothing is combined until video_facts runs. Exactly
// one moov is required.
Parsed<Mp4Info> read_mp4_info(ByteSource& src, uint64_t file_size) {
  Mp4Info info;
  bool have_moov = false;
  size_t traf_count = 0;
  uint64_t pos = 0;
  while (pos < file_size) {
    if (file_size - pos < 8) break;  // trailing padding
    bool overrun = false;
    Box b = MP4_TRY(read_box_header(src, pos, file_size, overrun));
    // Header boxes must be complete, because a clamped moov or moof would be parsed as if its
    // missing part did not exist.
    if (b.type == fourcc("moov") || b.type == fourcc("moof")) {
      if (overrun) return parse_error("box exceeds the file");
    } else if (overrun) {
      break;  // a cut-off media box at the end; the headers before it still count
    }
    if (b.type == fourcc("moov")) {
      if (have_moov) return parse_error("more than one moov box");
      have_moov = true;
      MP4_TRY(parse_moov(src, b, info));
    } else if (b.type == fourcc("moof")) {
      if (info.fragments.size() >= kMaxTrackFragments) return parse_error("too many fragments");
      MovieFragment mf;
      MP4_TRY(for_each_child(src, b.body(), b.end(), [&](const Box& c) -> Parsed<Ok> {
        if (c.type != fourcc("traf")) return Ok{};
        if (++traf_count > kMaxTrackFragments) return parse_error("too many fragments");
        MP4_TRY(parse_traf(src, c, mf));
        // parse_traf has just appended its fragment, so back() is the right one. Fragments and
        // runs share one limit for the whole file: two fragments of three runs each add 8.
        traf_count += mf.track_fragments.back().runs.size();
        if (traf_count > kMaxTrackFragments) return parse_error("too many fragments");
        return Ok{};
      }));
      info.fragments.push_back(std::move(mf));
    }
    pos = b.end();
  }
  if (!have_moov) return parse_error("no moov box");
  return info;
}

Parsed<VideoFacts> video_facts(const Mp4Info& info) {
  VideoFacts f;
  const Track* chosen = nullptr;
  uint64_t best = 0;
  for (const auto& t : info.tracks) {
    if (!t.is_video) continue;
    uint64_t area = uint64_t(t.width) * t.height;
    // The first video track is taken even with an area of 0, and a tie keeps the earlier track.
    if (!chosen || area > best) {
      chosen = &t;
      best = area;
    }
  }
  // With no track marked as video, the first one that has a nonzero size stands in. If there is
  // none, the size keeps its default.
  if (!chosen) {
    for (const auto& t : info.tracks) {
      if (t.width != 0 && t.height != 0) {
        chosen = &t;
        break;
      }
    }
  }
  if (chosen) {
    f.width = chosen->width;
    f.height = chosen->height;
    const auto& m = chosen->matrix;
    auto unit = [](int32_t v) { return v == 0x10000 || v == -0x10000; };
    // Zeros at 0 and 4 with plus or minus 1.0 (0x10000) at 1 and 3 mean a quarter turn, so 1920 x
    // 1080 is reported as 1080 x 1920.
    if (m[0] == 0 && m[4] == 0 && unit(m[1]) && unit(m[3])) std::swap(f.width, f.height);
  }

  if (info.fragments.empty()) {
    uint64_t d = info.movie_duration;
    // All bits set marks an unknown duration, counted as 0. Version 0 was widened from 32 bits, so
    // its marker is 0xFFFFFFFF.
    bool all_ones = d == std::numeric_limits<uint64_t>::max() ||
                    (info.movie_header_version == 0 && d == 0xFFFFFFFFull);
    f.duration = (all_ones ? 0.0 : double(d)) / double(info.movie_timescale);
    return f;
  }

  // With fragments the movie header's duration is not used; the result is the longest span of any
  // track.
  double longest = 0;
  for (const auto& t : info.tracks) {
    std::optional<uint32_t> trex_default;
    if (info.track_extends) {
      for (const auto& te : *info.track_extends) {
        if (te.track_id == t.track_id) {
          trex_default = te.default_sample_duration;
          break;
        }
      }
    }
    bool any = false;
    uint64_t min_start = 0, max_end = 0;
    for (const auto& mf : info.fragments) {
      for (const auto& tf : mf.track_fragments) {
        if (tf.track_id != t.track_id) continue;
        if (tf.runs.empty()) return timing_error("视频分片缺少时序");
        size_t listed = 0;
        uint64_t total = 0, count = 0;
        for (const auto& r : tf.runs) {
          if (r.has_durations) ++listed;
          if (__builtin_add_overflow(total, r.duration_sum, &total) ||
              __builtin_add_overflow(count, uint64_t{r.sample_count}, &count))
            return timing_error("视频分片时长溢出");
        }
        // Durations must come from one place: if no run lists them, count times default is used,
        // so 60 samples of 512 give 30720. A mix is refused, because the runs without a list would
        // add nothing to the total.
        if (listed == 0) {
          uint64_t def =
              tf.default_sample_duration ? *tf.default_sample_duration : trex_default.value_or(0);
          if (__builtin_mul_overflow(count, def, &total)) return timing_error("视频分片时长溢出");
        } else if (listed != tf.runs.size()) {
          return timing_error("视频分片时长未知");
        }
        if (total == 0) return timing_error("视频分片时长未知");
        // Without a decode time the fragment starts at the furthest end seen so far, or at 0 if it
        // is the track's first.
        uint64_t start = tf.base_decode_time ? *tf.base_decode_time : (any ? max_end : 0);
        uint64_t end = 0;
        if (__builtin_add_overflow(start, total, &end)) return timing_error("视频分片时长溢出");
        if (!any) {
          min_start = start;
          max_end = end;
          any = true;
        } else {
          // Fragments may come out of time order, so both ends are tracked. Spans 1000 to 3000 and
          // 3000 to 5000 at timescale 1000 give 4 seconds, not 5.
          min_start = std::min(min_start, start);
          max_end = std::max(max_end, end);
        }
      }
    }
    if (!any) continue;
    double span = double(max_end - min_start) / double(t.timescale);
    // max_end is above min_start here, so a timescale of 0 gives infinity and is caught by this
    // test.
    if (!std::isfinite(span)) return timing_error("视频分片时间基无效");
    longest = std::max(longest, span);
  }
  f.duration = longest;
  return f;
}

}  // namespace qv::media::mp4
