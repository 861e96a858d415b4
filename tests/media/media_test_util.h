// Shared by the media, native video and worker-mode tests: fixture videos made with the real
// ffmpeg, and what ffprobe and a JPEG header say about a file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace qv::testing {

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program with stdout and stderr captured, at most 120 s.
inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
  platform::ProcessOptions o;
  o.program = program;
  o.args = args;
  o.env = std::move(env);
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(120);
  limits.output_cap = 64 << 20;
  auto r = platform::run_process(o, limits);
  if (!r) return {};
  return ToolRun{r->timed_out ? -1 : r->status.code, r->out, r->err};
}

// ffmpeg -v error -y <args> <out>; fails the test when ffmpeg does.
inline std::filesystem::path make_media(const std::filesystem::path& out,
                                        std::vector<std::string> args) {
  std::vector<std::string> full = {"-v", "error", "-y"};
  full.insert(full.end(), args.begin(), args.end());
  full.push_back(out.string());
  ToolRun r = run_tool("ffmpeg", full);
  EXPECT_EQ(r.code, 0) << "ffmpeg failed for " << out << ": " << r.err;
  return out;
}

// A test-pattern H.264 video of the given size and length in seconds.
inline std::vector<std::string> h264_args(int w, int h, double seconds,
                                          const std::string& pix_fmt = "yuv420p") {
  return {"-f",       "lavfi",
          "-i",       "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=10",
          "-t",       std::to_string(seconds),
          "-c:v",     "libx264",
          "-preset",  "ultrafast",
          "-pix_fmt", pix_fmt};
}

// Stream copy of `in` with a display matrix that tells players to turn it a quarter turn
// clockwise (as phones record portrait video). With this FFmpeg the "rotate" tag of 270 on
// copy yields that matrix; ffprobe reports it as rotation -90.
inline std::filesystem::path make_rotated_cw90(const std::filesystem::path& in,
                                               const std::filesystem::path& out) {
  return make_media(out, {"-i", in.string(), "-c", "copy", "-metadata:s:v:0", "rotate=270"});
}

struct FfprobeFacts {
  uint32_t width = 0, height = 0;
  double duration = 0;
};

// What ffprobe says, with width and height swapped for a quarter-turn rotation.
inline FfprobeFacts ffprobe_facts(const std::filesystem::path& file) {
  ToolRun r = run_tool("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=width,height:stream_side_data=rotation:format=duration",
                                   "-of", "json", file.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  FfprobeFacts f;
  const auto& s = j["streams"].at(0);
  f.width = s["width"].get<uint32_t>();
  f.height = s["height"].get<uint32_t>();
  if (s.contains("side_data_list")) {
    for (const auto& sd : s["side_data_list"]) {
      if (sd.contains("rotation") && std::abs(sd["rotation"].get<int>()) % 180 == 90)
        std::swap(f.width, f.height);
    }
  }
  f.duration = std::stod(j["format"]["duration"].get<std::string>());
  return f;
}

}  // namespace qv::testing

namespace qv::testing {

// What a JPEG decoder reads from the frame header: size, baseline or not, and whether every
// component is sampled 1x1.
struct JpegFacts {
  bool ok = false;
  bool baseline = false;
  uint32_t width = 0, height = 0;
  int components = 0;
  bool full_chroma = true;
};

inline JpegFacts jpeg_facts(const std::string& b) {
  JpegFacts f;
  if (b.size() < 4 || uint8_t(b[0]) != 0xFF || uint8_t(b[1]) != 0xD8) return f;
  size_t pos = 2;
  while (pos + 4 <= b.size() && uint8_t(b[pos]) == 0xFF) {
    const uint8_t marker = uint8_t(b[pos + 1]);
    const size_t len = (size_t(uint8_t(b[pos + 2])) << 8) | uint8_t(b[pos + 3]);
    if (marker >= 0xC0 && marker <= 0xC2 && pos + 2 + len <= b.size()) {
      f.ok = true;
      f.baseline = marker == 0xC0;
      f.height = (uint32_t(uint8_t(b[pos + 5])) << 8) | uint8_t(b[pos + 6]);
      f.width = (uint32_t(uint8_t(b[pos + 7])) << 8) | uint8_t(b[pos + 8]);
      f.components = uint8_t(b[pos + 9]);
      for (int c = 0; c < f.components; ++c)
        if (uint8_t(b[pos + 11 + 3 * c]) != 0x11) f.full_chroma = false;
      return f;
    }
    pos += 2 + len;
  }
  return f;
}

// A video whose left half is red and right half blue, w x h in total.
inline std::filesystem::path make_red_blue_video(const std::filesystem::path& out, int w, int h) {
  const std::string half = std::to_string(w / 2) + "x" + std::to_string(h);
  return make_media(
      out, {"-filter_complex",
            "color=c=red:s=" + half + ":d=1[a];color=c=blue:s=" + half + ":d=1[b];[a][b]hstack",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv444p"});
}

}  // namespace qv::testing
