// Trimming a library video with FFmpeg (always re-encoded, checked by probing before the library
// changes): in place, with a backup of the old file until the new one is committed, or into a new
// asset named after the source with "-裁剪".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "support/app_error.h"
#include "support/pause_points.h"

namespace qv::db {
class Database;
}
namespace qv::core::file_workspace {
class FileWorkspaceState;
}

namespace qv::core::video_tools {

struct TrimRequest {
  std::string source_path;
  double start = 0;
  double end = 0;
  bool overwrite = false;
  std::optional<std::string> project_id;
};

struct TrimContext {
  const assets::LibraryPaths* paths = nullptr;
  file_workspace::FileWorkspaceState* data_folder = nullptr;
  db::Database* db = nullptr;
  std::chrono::milliseconds ffmpeg_limit{300'000};
};

// Media "入点和出点无效：需要 0 ≤ 入点 < 出点 ≤ 视频时长" unless 0 ≤ start < end ≤ duration + 0.001
// with everything finite and the duration above 0.
Result<void> check_trim_range(double start, double end, double duration);

// The FFmpeg arguments (after the program) for a clip of [start, start + length).
std::vector<std::string> trim_ffmpeg_args(const std::filesystem::path& source,
                                          const std::filesystem::path& clip, double start,
                                          double length);

// The blocking body of `trim_video`: the resulting asset (updated source or new asset).
Result<assets::Asset> trim_video_file(const TrimContext& ctx, const TrimRequest& request);

// At start, before anything reads the library: every work folder a killed trim left in
// ".video-trim" is settled. An overwrite whose new file replaced the source but whose row change
// never committed gets the original back from its backup; one that committed loses the backup;
// one that never replaced the source loses the backup and the unused thumbnail.
void recover_interrupted_trims(const assets::LibraryPaths& paths, db::Database& db);

namespace detail {
// Test seam: called at the named points of an overwrite ("recorded", "thumbnail-made",
// "backup-flushed", "clip-moved", "committed", "backup-removed") so that crash tests can stop
// the process there.
extern support::PausePoints trim_pauses;
}  // namespace detail

}  // namespace qv::core::video_tools
