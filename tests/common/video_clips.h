// Small real videos made by FFmpeg's lavfi sources for the tests of video work.
#pragma once

#include <filesystem>
#include <string>

namespace qv::test {

struct ClipShape {
  double seconds = 2.0;
  int width = 320;
  int height = 240;
  int fps = 10;
  bool audio = true;
  bool video = true;
  // Picks the codecs: mp4/mov/m4v H.264 + AAC, webm VP9 + Opus, mkv H.264 + AAC.
  std::string ext = "mp4";
};

// Writes the clip to `path` (its extension is the caller's); aborts the test program when FFmpeg
// fails, since every caller needs the file.
void make_clip(const std::filesystem::path& path, const ClipShape& shape = {});

// ffprobe's JSON (-show_format -show_streams) of a file.
std::string ffprobe_json(const std::filesystem::path& path);

}  // namespace qv::test
