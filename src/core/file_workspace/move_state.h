// The move state file "file-workspace-migration.json": the one record of a scheduled data-folder
// or history move between the run that plans it and the start that carries it out, its plan,
// and the path keys every move uses to re-root paths from one folder onto another.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_workspace/moves.h"
#include "core/file_workspace/state.h"
#include "support/app_error.h"
#include "support/file_env.h"
#include "support/pause_points.h"

namespace qv::core::file_workspace {

// A project folder that receives files of a history move.
struct Folder {
  std::string id;  // project id
  std::string name;
  std::filesystem::path path;
  std::uint64_t files = 0;  // planned files that land in it
};

// A library file whose stored file is gone.
struct MissingFile {
  std::string id;
  std::filesystem::path path;
};

// The plan of a history move.
struct Plan {
  std::vector<Item> items;
  std::vector<Folder> folders;
  std::vector<MissingFile> missing;
};

struct MoveStatus {
  std::string id;     // version-4 UUID of this scheduled move
  std::string state;  // "pending", "copying", "completed", "failed", "cancelled" (any text reads)
  std::filesystem::path source;
  std::filesystem::path target;
  std::optional<std::string> error;
  FileWorkspaceConfig old_config;
  FileWorkspaceConfig next_config;
  bool create_only = false;
  std::optional<Plan> history;  // present only for a history move
};

// Held by the writers of the state file (the two schedules and the cancel) from before they read
// it until after they wrote it; always taken before the database lock. One per process.
std::mutex& move_state_lock();

// The state file beside the configuration file.
std::filesystem::path move_state_path(const std::filesystem::path& config_file);

// Reads the state file beside `config_file`; none when there is no file. Unknown keys are
// skipped, a repeated or missing required key is refused, and every record is also read as an
// array of its values in key order (trailing defaulted values may be left off). Errors: Io for a
// read failure, Other "json: " + message for anything the reader refuses.
Result<std::optional<MoveStatus>> read_move_status(const std::filesystem::path& config_file);

// The record from JSON text, by the rules of read_move_status.
Result<MoveStatus> parse_move_status(std::string_view text);

// Replaces the state file `path` whole: pretty JSON, keys in record order, `error` always
// written, `history` only when present, through a ".<uuid>.tmp" sibling renamed over it. A path
// without a folder is Other "缺少资料目录"; a path that is not UTF-8 text is
// "json: path contains invalid UTF-8 characters"; file failures are Io and leave the old file.
Result<void> write_move_status(files::FileEnv& env, const std::filesystem::path& path,
                               const MoveStatus& status);

// The record as the state file holds it: keys in record order, `history` only when present.
Result<nlohmann::ordered_json> move_status_json(const MoveStatus& status);

// The compact JSON of a plan (keys in record order, no white space).
Result<std::string> write_move_plan(const Plan& plan);
// The compact JSON of a configuration ({"root","places","projects"}).
Result<std::string> write_config_compact(const FileWorkspaceConfig& config);

// `path` re-rooted from `old_root` onto `new_root`: the new root when the path is the old root,
// the new root joined with the remainder (its own text) when the path lies below it at a "/"
// boundary, else none. Texts only; separators unified, the verbatim prefix dropped, case kept.
std::optional<std::filesystem::path> path_key(const std::filesystem::path& path,
                                              const std::filesystem::path& old_root,
                                              const std::filesystem::path& new_root);

// True when `path` is `folder` or lies below it, by path keys.
bool same_path_key(const std::filesystem::path& path, const std::filesystem::path& folder);

namespace detail {
// Test seam: called at the named points of a move ("marker-written", "entry-copied",
// "side-records-rewritten", "committed", "item-transferred") so that crash tests can stop the
// process there.
extern support::PausePoints move_pauses;
}  // namespace detail

}  // namespace qv::core::file_workspace
