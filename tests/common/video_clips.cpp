/*
 * Runs the ffmpeg and ffprobe command-line tools as child processes to make and inspect test
 * videos. make_clip builds the argument list step by step, and the order counts: generated inputs
 * first, then codecs, then the output path.
 */
#include "common/video_clips.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/process.h"

namespace qv::test {

void make_clip(const std::filesystem::path& path, const ClipShape& shape) {
  platform::ProcessOptions o;
  o.program = platform::find_in_path("ffmpeg").value_or("ffmpeg");
  // -nostdin and -y keep ffmpeg from asking questions: an existing file is overwritten.
  o.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  o.stderr_mode = platform::Stdio::Pipe;
  if (shape.video) {
    o.args.insert(o.args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("testsrc=size={}x{}:rate={}:duration={}", shape.width,
                                             shape.height, shape.fps, shape.seconds)});
  }
  if (shape.audio) {
    o.args.insert(o.args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("sine=frequency=440:duration={}", shape.seconds)});
  }
  // The codecs follow shape.ext, not the path, so the two must agree: "a.webm" with the default
  // ext would be given H.264, which WebM does not carry.
  if (shape.ext == "webm") {
    if (shape.video) o.args.insert(o.args.end(), {"-c:v", "libvpx-vp9", "-deadline", "realtime"});
    if (shape.audio) o.args.insert(o.args.end(), {"-c:a", "libopus"});
  } else {
    // The test pattern is RGB; without yuv420p x264 would keep full chroma, which many decoders
    // refuse.
    if (shape.video)
      o.args.insert(o.args.end(),
                    {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
    if (shape.audio) o.args.insert(o.args.end(), {"-c:a", "aac"});
  }
  o.args.push_back("-shortest");
  o.args.push_back(path.string());
  auto run = platform::run_process(o, {.timeout = std::chrono::seconds(120)});
  if (!run || !run->status.success()) {
    std::fprintf(stderr, "ffmpeg could not make %s: %s\n", path.c_str(),
                 run ? run->err.c_str() : "not started");
    std::abort();
  }
}

// Returns whatever ffprobe printed, without looking at its exit status; empty when the run itself
// gave no result.
std::string ffprobe_json(const std::filesystem::path& path) {
  platform::ProcessOptions o;
  o.program = platform::find_in_path("ffprobe").value_or("ffprobe");
  o.args = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path.string()};
  o.stdout_mode = platform::Stdio::Pipe;
  auto run = platform::run_process(o, {.timeout = std::chrono::seconds(60)});
  return run ? run->out : std::string();
}

}  // namespace qv::test
