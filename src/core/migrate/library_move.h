// Moving the library root: copying the media folders and a consistent copy of library.db to a
// new folder, rewriting the stored paths in the copy, and, at the next start, adopting the new
// root (repairing leftover paths and removing the library left behind).
//
// The running program keeps its library until it restarts. So that nothing written after the
// database snapshot is lost, the shared connection is switched to read-only (`query_only`) once
// the snapshot is taken and stays so until the program ends; a failure after that point lifts
// it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"
#include "support/pause_points.h"

namespace qv::core::migrate {

// One "library://migrate-progress" payload: {stage, done, total}.
struct MigrateProgress {
  std::string stage;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  static constexpr auto json_record = json::record(
      {.name = "MigrateProgress"}, json::field("stage", &MigrateProgress::stage),
      json::field("done", &MigrateProgress::done), json::field("total", &MigrateProgress::total));
};
using MigrateProgressSink = std::function<void(const MigrateProgress&)>;

// The marker a completed copy leaves in the new root; it names the root the library came from.
inline constexpr char kLibraryMoveMarker[] = ".quorvelle-library-move.json";

// Calls `sink` when `done` is a multiple of 50 (0 included) or equals `total`.
void emit_migrate_progress(const MigrateProgressSink& sink, std::string_view stage,
                           std::uint64_t done, std::uint64_t total);

// "目标目录不可写：" + the probe's I/O message, or nothing when the probe succeeded.
Result<void> check_target_writable(const std::filesystem::path& new_root);

// Copies the library at `current` to `new_root` and returns the new root's absolute path as
// text. Refusals: "已有待迁移计划，请先取消或重启完成" while an earlier move awaits the restart
// (checked before anything is written), "新位置与当前素材库相同",
// "新位置不能是当前素材库的子目录或父目录" (by text and by canonical path),
// "目标目录已包含素材库（library.db 已存在）", "目标目录不可写：…". A file already in the target
// that this move did not write is never replaced: an equal one is accepted, a different one fails
// with "目标已有不同内容，原目录保持不变：" + its path. On success the shared connection stays
// `query_only`; on a failure after the snapshot it is lifted again. Blocking.
Result<std::string> migrate_library(db::Database& db, const assets::LibraryPaths& current,
                                    std::string_view new_root, const MigrateProgressSink& progress);

// Undoes the hand-over of a completed migrate_library whose new root could not be recorded in
// the settings: the program goes on with its library, so the shared connection may write again,
// and the copy's marker is removed, so that a start-up never takes the stale copy for a move
// and removes the library that went on changing.
Result<void> abandon_library_move(db::Database& db, const std::filesystem::path& new_root);

// Rewrites the stored paths under old_root/images and old_root/thumbnails to the same places
// under new_root: assets.store_path and thumb_path when the text equals the folder or starts
// with it and "/", and every such string inside the JSON of analyses.payload, task_queue.payload
// and local_agent_runs.checkpoint_json (member names untouched). Returns the rows changed.
Result<std::int64_t> rewrite_moved_library_paths(db::DbConn& conn,
                                                 const std::filesystem::path& old_root,
                                                 const std::filesystem::path& new_root);

// The same on the shared connection, under its lock.
Result<std::int64_t> rewrite_library_root_paths(db::Database& db,
                                                const std::filesystem::path& old_root,
                                                const std::filesystem::path& new_root);

// Removes images, layers, thumbnails and the three database files from `folder`; errors ignored.
void remove_library_layout(const std::filesystem::path& folder);

// The start-up adoption of a configured library root: only when the root holds the marker of a
// completed move from `data_dir`, and the two are neither the same folder nor nested (canonical
// paths), the stored paths are rewritten (a failure fails the start-up) and the library left in
// `data_dir` is removed; the marker is then marked adopted so later starts leave things alone.
// Anything else logs a warning and touches nothing.
Result<void> adopt_configured_library_root(db::Database& db, const std::filesystem::path& data_dir,
                                           const std::filesystem::path& library_root);

namespace detail {
// Test seam for crash tests: called at named points of migrate_library ("copied-file",
// "snapshot-taken", "renamed").
extern support::PausePoints migrate_pauses;
}  // namespace detail

}  // namespace qv::core::migrate
