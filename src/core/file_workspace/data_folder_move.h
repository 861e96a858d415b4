// Moving the data folder to another place, the part done while the program runs: the preview
// of a target, the walk of the current folder, the token that binds a schedule to its preview,
// the schedule itself and its cancel. Nothing is copied here; the next start does that.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_workspace/move_state.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// One file or folder below a scanned folder.
struct MoveEntry {
  std::filesystem::path path;  // relative to the scanned folder
  std::uint64_t size = 0;      // 0 for folders
  std::uint64_t modified = 0;  // last write, ns since 1970; 0 for folders and earlier times
  bool directory = false;

  bool operator==(const MoveEntry&) const = default;
};

struct MovePreview {
  std::filesystem::path source;
  std::filesystem::path target;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t projects = 0;
  std::string token;
  bool create_only = false;
};

inline constexpr std::size_t kMaxMoveEntries = 500'000;

// Every entry below `folder`, sorted by path components (bytes, case counts). Hidden entries
// count. A link anywhere below is "目录包含链接，无法完整迁移：" + its path; more than
// kMaxMoveEntries entries is "目录超过五十万项，请先拆分后迁移"; a folder that is not there is
// "原资料目录不可用，请先连接原磁盘"; listing failures are Io.
Result<std::vector<MoveEntry>> scan_move_source(const std::filesystem::path& folder);

// Lower-case hex SHA-256 of the compact [source, target, config, [entries]] array.
Result<std::string> move_preview_token(const std::filesystem::path& source,
                                       const std::filesystem::path& target,
                                       const FileWorkspaceConfig& config,
                                       const std::vector<MoveEntry>& entries);

// Checks a new place for the data folder under `parent` and counts what a move would copy.
// Reads the disk and the configuration; changes nothing.
Result<MovePreview> validate_move_target(FileWorkspaceState& state, std::string_view parent,
                                         const std::filesystem::path& library_root);

// Marks a pending move "cancelled" under the move state lock; nothing when there is no record;
// "只有尚未执行的迁移可以取消" for a record in any other state.
Result<void> cancel_file_workspace_move(FileWorkspaceState& state);

// Records a pending data-folder move to `parent` when `token` still matches the preview, no work
// is unfinished and the target's place can be written. Every refusal leaves the state file, the
// configuration and the disk as they were.
Result<void> schedule_file_workspace_move(FileWorkspaceState& state,
                                          const std::filesystem::path& library_root,
                                          db::Database& db, std::string_view parent,
                                          std::string_view token);

// The configuration after a move of `source` to `target`: root = target, places and project
// folders at or below the source re-rooted below the target.
FileWorkspaceConfig moved_config(const FileWorkspaceConfig& config,
                                 const std::filesystem::path& source,
                                 const std::filesystem::path& target);

// "已有待迁移计划，请先取消或重启完成" when `status` is pending or copying.
Result<void> refuse_while_move_pending(const std::optional<MoveStatus>& status);

}  // namespace qv::core::file_workspace
