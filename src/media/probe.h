// Measuring a media file before it enters the library: byte size, lower-case extension,
// pixel size and, for videos, duration.
//
// Pictures are measured from their headers. Videos go through up to three probes, each the
// fallback of the one before: the MP4 boxes read in process (mp4, mov, m4v), this program
// started as a helper in its probe-worker mode, and FFprobe when it can be found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/process.h"
#include "support/app_error.h"

namespace qv::media {

struct ProbeMeta {
  std::string ext;     // extension without the dot, lower-cased; empty when none or not UTF-8
  uint32_t width = 0;  // pixels; videos after rotation, pictures as stored
  uint32_t height = 0;
  uint64_t size = 0;    // bytes
  double duration = 0;  // seconds; 0 for pictures
  // is_video_extension of `ext`, without lower-casing it again.
  bool is_video() const;
  friend bool operator==(const ProbeMeta&, const ProbeMeta&) = default;
};

// Compact JSON with the members "ext", "width", "height", "size", "duration" in that order;
// the duration is always written as a floating-point number.
std::string probe_meta_to_json(const ProbeMeta& meta);
// Reads the object form (unknown keys ignored, all five required, a key given twice refused)
// or the five-element array form. Errors carry the JSON reader's message.
Result<ProbeMeta> probe_meta_from_json(std::string_view text);

// Media "视频没有有效尺寸或时长" unless width and height are non-zero and the duration is a
// finite number above 0.
Result<ProbeMeta> make_probe_meta(std::string ext, uint64_t size, uint32_t width, uint32_t height,
                                  double duration);

// True for mp4, mov, webm, mkv, avi and m4v in any letter case.
bool is_video_extension(std::string_view ext);

// Measures the file. Only the metadata read (Io) and the FFprobe road produce errors; a
// picture that cannot be read measures 0 x 0. Blocking: a video that defeats the in-process
// probe may take up to 15 s per helper process.
Result<ProbeMeta> probe_media(const std::filesystem::path& path);

// Runs a probe helper with its standard output going to a fresh temporary file
// ("quorvelle-probe-" + ULID + ".json" in the temporary folder) and returns what it wrote.
// Killed at 15 s (Media "视频信息读取超时"); a non-zero exit is Media
// "视频信息读取失败（code）"; more than 65,536 bytes is Media "视频信息响应过大". The temporary
// file is always removed. The stream modes of `command` are overridden.
Result<std::string> run_probe_command(platform::ProcessOptions command);

}  // namespace qv::media
