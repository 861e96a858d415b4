// Moving media files between folders of the data folder without losing or overwriting any:
// per-path checks, the per-item safety checks, the verified copy, and the rewrite of every stored
// copy of a moved path. None of these opens a transaction: the caller brackets them in its own
// and rolls back on failure; database operations run on a connection whose lock the caller holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::file_workspace {

// One planned transfer of an asset's file.
struct Item {
  std::string id;  // asset id
  std::filesystem::path source;
  std::filesystem::path target;
  std::string hash;  // lower-case hex SHA-256 of the source
  std::vector<std::string> projects;
  std::uint64_t bytes = 0;
};

// Lower-case hex SHA-256 of the file's content, read in 64 KiB blocks.
Result<std::string> fingerprint_file(const std::filesystem::path& path);

// True when `path` is `folder` or lies inside it, compared by path keys.
bool path_within_folder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Copies `source` to the new file `target` and verifies the copy by SHA-256 before it takes its
// name; an equal file already at `target` is accepted without copying. A folder, a link or a
// different file there is "目标已有不同内容，原目录保持不变：" + target; a source that changed
// during the copy, or a copy that differs, is "复制期间文件发生变化或校验失败，未切换目录".
Result<void> copy_and_verify(files::FileEnv& env, const std::filesystem::path& source,
                             const std::filesystem::path& target);

// Absolute, no "..", and no symbolic link on the path or above it.
Result<void> check_move_path(const std::filesystem::path& path);

// asset id + "." + the stored path's extension (or the id alone); "素材标识无法安全用于文件名"
// unless the id is 1-128 ASCII letters, digits, "-" or "_".
Result<std::string> asset_file_name(const std::string& asset_id,
                                    const std::filesystem::path& stored_path);

// Refuses while any task, local or cloud Agent run or workflow run is unfinished anywhere.
Result<void> check_no_busy_work(db::DbConn& conn);

using ProjectRefs = std::vector<std::pair<std::string, std::string>>;

// Every project that uses the asset, as (id, name), earliest created first.
Result<ProjectRefs> projects_of_asset(db::DbConn& conn, const std::string& asset_id,
                                      const std::string& stored_path);

// `projects_of_asset` for many assets (id, stored path) at once: one pass over each table instead
// of a walk of every canvas per asset. Every asset asked for has an entry, empty when unused.
Result<std::unordered_map<std::string, ProjectRefs>> projects_of_assets(
    db::DbConn& conn, const std::vector<std::pair<std::string, std::string>>& assets);

// Which assets hold each stored path (store paths and outside paths), by path key: read once for
// a batch of transfers instead of once per transfer.
class PathOwners {
 public:
  static Result<PathOwners> read(db::DbConn& conn);
  // True when an asset other than `asset_id` holds the path key.
  bool held_by_other(const std::string& key, const std::string& asset_id) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> owners_;
};

// The checks of one transfer into `root`, without copying anything.
Result<void> move_legacy_file(const PathOwners& owners, const std::filesystem::path& root,
                              const Item& item);

// For each item: the checks again, the source unchanged, a verified copy at the target, and the
// asset's side record in ".quorvelle" beside the copy (an equal one there is kept; a different
// one is "目标随图资料已有不同内容，不会覆盖：" + its path). Nothing is removed; what earlier items
// wrote stays when a later one fails. `root`: the common target folder, or none for each item's
// own folder.
Result<void> move_side_record(db::DbConn& conn, const std::optional<std::filesystem::path>& root,
                              const std::vector<Item>& items);

// Points every stored copy of each item's source path at its target and records both paths in
// `external_asset_paths`.
Result<void> rewrite_stored_paths(db::DbConn& conn, const std::vector<Item>& items);

// Every string of `value` that is the source folder or lies below it becomes the same place below
// the target (path keys); member names, numbers, booleans and null stay.
void rebase_json_paths(nlohmann::json& value, const std::filesystem::path& source,
                       const std::filesystem::path& target);

// Re-roots every stored path at or below `source` onto `target` in the thirteen path columns;
// runs inside the caller's transaction. Errors: Db, or "json: " for a value that cannot be
// written back.
Result<void> rewrite_moved_paths(db::DbConn& conn, const std::filesystem::path& source,
                                 const std::filesystem::path& target);

}  // namespace qv::core::file_workspace
