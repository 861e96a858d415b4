// A reader of the header boxes of MP4, MOV and M4V files, and the video facts derived from
// them. The bytes come from outside: every size and offset is checked against its parent box
// and the file before it is used, and no read reaches past the end of the file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv::media::mp4 {

// Why reading failed. Kept free of the application's error type so that the reader builds
// alone (the fuzz target compiles it with another compiler); probing turns it into AppError.
struct Mp4Error {
  enum class Kind {
    Io,      // the source could not deliver bytes; `io_errno` holds errno (0: short read)
    Format,  // malformed structure; `message` says what
    Timing,  // fragment timing that gives no duration; `message` is the user-facing text
  };
  Kind kind = Kind::Format;
  int io_errno = 0;
  std::string message;
};

struct Ok {};

// A value or an Mp4Error.
template <class T>
class Parsed {
 public:
  Parsed(T value) : v_(std::move(value)) {}
  Parsed(Mp4Error error) : v_(std::move(error)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Mp4Error& error() const { return std::get<1>(v_); }
  Mp4Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Mp4Error> v_;
};

// Random access to the file's bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` with exactly `len` bytes from `offset`; an Io error on failure or short read.
  virtual Parsed<Ok> read_at(uint64_t offset, void* out, size_t len) = 0;
};

// Bytes already in memory (tests, fuzzing).
class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  Parsed<Ok> read_at(uint64_t offset, void* out, size_t len) override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// An open file descriptor, read with pread. Does not own the descriptor.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Parsed<Ok> read_at(uint64_t offset, void* out, size_t len) override;

 private:
  int fd_;
};

struct Track {
  uint32_t track_id = 0;
  bool is_video = false;  // handler type "vide"
  // Track header matrix a, b, u, c, d, v, x, y, w (a..d and x, y in 16.16 fixed point).
  std::array<int32_t, 9> matrix{};
  // From the AVC sample entry when there is one, else the integer part of the track
  // header's width and height.
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t timescale = 0;  // media header
};

struct TrackExtends {
  uint32_t track_id = 0;
  uint32_t default_sample_duration = 0;
};

struct TrackRun {
  uint32_t sample_count = 0;
  bool has_durations = false;  // a duration is listed for every sample
  uint64_t duration_sum = 0;   // sum of the listed durations
};

struct TrackFragment {
  uint32_t track_id = 0;
  std::optional<uint32_t> default_sample_duration;
  std::optional<uint64_t> base_decode_time;
  std::vector<TrackRun> runs;
};

struct MovieFragment {
  std::vector<TrackFragment> track_fragments;
};

struct Mp4Info {
  uint8_t movie_header_version = 0;
  uint64_t movie_duration = 0;
  uint32_t movie_timescale = 0;
  std::vector<Track> tracks;
  // Present when the movie has a movie-extends box.
  std::optional<std::vector<TrackExtends>> track_extends;
  std::vector<MovieFragment> fragments;
};

// Reads the header boxes of a file of `file_size` bytes.
Parsed<Mp4Info> read_mp4_info(ByteSource& source, uint64_t file_size);

struct VideoFacts {
  uint32_t width = 0;  // as shown (swapped for a quarter-turn matrix)
  uint32_t height = 0;
  double duration = 0;  // seconds; may be 0, infinite or NaN for the caller to refuse
};

// Picks the video track and derives its displayed size and the movie's duration. Errors are
// Timing errors with the user-facing texts ("视频分片缺少时序", "视频分片时长未知",
// "视频分片时长溢出", "视频分片时间基无效").
Parsed<VideoFacts> video_facts(const Mp4Info& info);

}  // namespace qv::media::mp4
