/*
 * At start-up, takes the scheduled move in the state file through one attempt and records how it
 * ended. complete_pending_file_workspace_move picks copy_data_folder or transfer_history by
 * whether the record holds a history plan, and an attempt that succeeds commits its path changes
 * together with a row in file_workspace_moves. That row decides what a later start does with a
 * record still "pending" or "copying": with the row only finish runs, without it the attempt is
 * made again. An attempt's error goes to record_failure, which writes "failed" into the same file.
 * One MoveStatus travels through these steps and is saved whole at each change of state.
 */
#include "core/file_workspace/move_executor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/file_workspace/config.h"
#include "core/file_workspace/data_folder_move.h"
#include "core/file_workspace/legacy_move.h"
#include "core/file_workspace/move_copy.h"
#include "core/file_workspace/move_state.h"
#include "core/file_workspace/moves.h"
#include "support/file_staging.h"
#include "support/files.h"
#include "support/paths_text.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// Stops before the path, because record_failure appends the target and the closing "。" to it;
// kHistorySuffix is complete and is used as it stands.
constexpr char kFolderSuffix[] = "。原目录仍在使用；已复制的文件保留在 ";
constexpr char kHistorySuffix[] = "。原素材和索引仍保留；已复制的目标文件也已保留。";

// Compares normalized texts only and does not ask the file system, so callers that must see
// through links pass a canonical path as one side.
bool same_key(const fs::path& a, const fs::path& b) {
  return text::normalize_path_text(a) == text::normalize_path_text(b);
}

// Both kinds of move compare the live configuration with the plan's old_config through this.
// finish later writes next_config over the configuration, so a change made since planning would
// otherwise be lost.
bool configs_equal(const FileWorkspaceConfig& a, const FileWorkspaceConfig& b) {
  return a.root == b.root && a.places == b.places && a.projects == b.projects;
}

Result<void> save_status(FileWorkspaceState& state, const MoveStatus& status) {
  return write_move_status(state.file_env(), move_state_path(state.config_file()), status);
}

// The attempt is over: the failure is recorded, and only a failed write of the record is an
// error of the start.
Result<void> record_failure(FileWorkspaceState& state, MoveStatus status, const AppError& error) {
  // A "failed" record is not taken up again: complete_pending_file_workspace_move goes on only
  // with "pending" and "copying".
  status.state = "failed";
  if (status.history) {
    status.error = format_app_error(error) + kHistorySuffix;
  } else {
    status.error = format_app_error(error) + kFolderSuffix + status.target.string() + "。";
  }
  return save_status(state, status);
}

// The row is written in the same transaction as the path changes, so it shows whether the database
// has switched even when the state file still says "copying". The connection guard ends with this
// function, before an attempt takes db.lock() itself.
Result<bool> committed(db::Database& db, const std::string& id) {
  auto conn = db.lock();
  return conn.query_value<bool>("SELECT EXISTS(SELECT 1 FROM file_workspace_moves WHERE id=?1)",
                                id);
}

// Must run inside the caller's open transaction; on its own the row could claim a switch that was
// never committed.
Result<void> insert_commit_row(db::DbConn& conn, const std::string& id) {
  const std::int64_t now = conn.clock().unix_seconds();
  QV_TRY(conn.execute("INSERT INTO file_workspace_moves(id,committed_at) VALUES(?1,?2)", id, now));
  return {};
}

// Safe to repeat: the configuration is written again and a missing marker is no error.
Result<void> finish(FileWorkspaceState& state, MoveStatus status) {
  // The configuration goes first and "completed" second. In the other order, a stop between the
  // two would leave the old configuration in use with a record that no later start picks up.
  QV_TRY(replace_file_workspace_config(state, status.next_config));
  status.state = "completed";
  status.error.reset();
  QV_TRY(save_status(state, status));
  if (!status.history) {
    std::error_code ec;
    // A failed removal is ignored on purpose: the move is already recorded as completed, and a
    // leftover marker does not undo it.
    fs::remove(status.target / (".quorvelle-migration-" + status.id), ec);
  }
  return {};
}

// The asset ids that hold each path key among (asset id, path) rows.
class PathHolders {
 public:
  // The first asset seen for a key is kept, and another id only sets `many`. Rows (A, p) and (B,
  // p) give first = A, many = true; rows of A alone whose texts normalize to the same key leave
  // `many` false.
  explicit PathHolders(const std::vector<std::pair<std::string, std::string>>& rows) {
    for (const auto& [asset_id, path] : rows) {
      auto [at, added] = holders_.try_emplace(text::normalize_path_text(fs::path(path)), asset_id);
      if (!added && at->second.first != asset_id) at->second.many = true;
    }
  }
  // True when a row of another asset than `asset_id` has the key of `path`.
  bool held_by_other(const fs::path& path, const std::string& asset_id) const {
    const auto at = holders_.find(text::normalize_path_text(path));
    if (at == holders_.end()) return false;
    // With two or more holders, at least one differs from whichever id is asked about, so `many`
    // alone is enough for a yes.
    return at->second.many || at->second.first != asset_id;
  }

 private:
  struct Holder {
    explicit Holder(std::string id) : first(std::move(id)) {}
    std::string first;
    bool many = false;  // a second asset id holds the key too
  };
  // Keyed by normalized path text, so lookups must normalize in the same way, as held_by_other
  // does.
  std::unordered_map<std::string, Holder> holders_;
};

// Accepts a target that is absent, empty, or already carries this move's marker from an earlier
// attempt. It has to run before the target folder is created and the marker written.
Result<void> check_target(const MoveStatus& status, const fs::path& marker) {
  std::error_code ec;
  struct stat st {};
  // stat follows links, so a link to a missing place fails here and skips the listing;
  // symlink_status below looks at the link itself and still refuses it.
  if (::stat(status.target.c_str(), &st) == 0 && !fs::is_regular_file(marker, ec)) {
    fs::directory_iterator it(status.target, ec);
    if (ec) return fail(AppError::io(ec));
    if (it != fs::directory_iterator()) return fail(other_error("目标已有文件，已停止迁移"));
  }
  const auto own = fs::symlink_status(status.target, ec);
  // An absent target is no error here, since copy_data_folder creates it next.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec));
  if (!ec && fs::is_symlink(own)) return fail(other_error("目标目录不能是链接"));
  return {};
}

// The copy and every check before the commit; a failure here is recorded, not returned.
Result<void> copy_data_folder(FileWorkspaceState& state, db::Database& db, MoveStatus& status,
                              const MoveProgress& progress) {
  if (!configs_equal(file_workspace_config_snapshot(state), status.old_config)) {
    return fail(other_error("迁移计划创建后配置发生变化，请重新预览"));
  }
  {
    // The inner block gives the database guard back before the file copy; the lock is taken again
    // only for the final transaction.
    auto conn = db.lock();
    QV_TRY(check_no_busy_work(conn));
  }
  std::vector<MoveEntry> planned;
  std::error_code ec;
  // A create-only move has nothing to copy, so `planned` stays empty. Its source must still be
  // absent: a stat that succeeds means the folder has appeared since the plan was made.
  if (status.create_only) {
    struct stat st {};
    if (::stat(status.source.c_str(), &st) == 0) {
      return fail(other_error("默认目录已建立，请重新预览迁移"));
    }
  } else {
    planned = QV_TRY(scan_move_source(status.source));
    // canonical resolves every link on the way. If /data has become a link to /other, the source
    // /data/lib resolves to /other/lib, the keys differ and the move stops.
    const auto canonical = fs::canonical(status.source, ec);
    if (ec) return fail(AppError::io(ec));
    if (!same_key(canonical, status.source)) {
      return fail(other_error("迁移目录或目标父目录已被替换，请重新选择"));
    }
  }
  const fs::path parent = status.target.parent_path();
  // Only the parent is resolved, because the target itself may not exist yet while canonical needs
  // an existing path.
  const auto canonical_parent = fs::canonical(parent, ec);
  if (ec) return fail(AppError::io(ec));
  if (!same_key(canonical_parent, parent)) {
    return fail(other_error("迁移目录或目标父目录已被替换，请重新选择"));
  }

  // The move's id is part of the name, so a folder left by a different move is not taken for a
  // resumable one.
  const fs::path marker = status.target / (".quorvelle-migration-" + status.id);
  QV_TRY(check_target(status, marker));
  QV_TRY(files::create_folders(state.file_env(), status.target));
  std::set<fs::path> planned_files;
  std::set<fs::path> planned_folders;
  for (const auto& e : planned) (e.directory ? planned_folders : planned_files).insert(e.path);
  // What a stopped attempt left half written is this move's own and goes; anything else that is
  // not planned stops the move.
  std::vector<fs::path> own_temporaries;
  // Planned entries already present are let through here; copy_move_entries compares their content
  // with the source.
  for (const auto& e : QV_TRY(scan_move_source(status.target))) {
    if (status.target / e.path == marker || planned_files.contains(e.path) ||
        planned_folders.contains(e.path)) {
      continue;
    }
    if (!e.directory && is_own_move_temporary(e.path, planned_files, planned_folders)) {
      own_temporaries.push_back(status.target / e.path);
      continue;
    }
    return fail(other_error("目标目录出现计划之外的文件，已停止迁移"));
  }
  // Removal waits until the whole scan has passed, so a target refused for an unplanned file loses
  // nothing. A temporary that has already gone (ENOENT) is fine.
  for (const auto& temp : own_temporaries) {
    if (state.file_env().unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return fail(AppError::io_errno(errno));
    }
  }
  // Written before the first file is copied, so that check_target lets a stopped attempt back into
  // a folder that is no longer empty. A resumed move finds it there and must skip the exclusive
  // write.
  if (!fs::exists(marker, ec)) {
    QV_TRY(files::write_file_exclusive(state.file_env(), marker, status.id));
  }
  detail::move_pauses.at("marker-written");

  status.state = "copying";
  QV_TRY(save_status(state, status));
  QV_TRY(copy_move_entries(state.file_env(), status.source, status.target, planned, progress));
  if (!status.create_only) {
    // The source is scanned a second time after the copy, and any difference from the first scan
    // ends the attempt before the database is touched.
    const auto again = QV_TRY(scan_move_source(status.source));
    if (again != planned) return fail(other_error("复制期间原目录发生变化，未切换位置"));
  }
  QV_TRY(copy_folder_records(state.file_env(), state.config_file(), status.source, status.target));
  QV_TRY(rewrite_side_records(state.file_env(), status.source, status.target, planned));
  // The one flush that makes the whole copy and its names durable: nothing is switched to files
  // that a power loss could still take away.
  QV_TRY(files::sync_file_system(status.target));
  detail::move_pauses.at("side-records-rewritten");

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  if (!status.create_only) {
    // UNION drops identical pairs, so an asset whose store path is also listed as an external path
    // comes up once.
    const auto rows = QV_TRY(conn.query_all(
        "SELECT id,store_path FROM assets WHERE store_path IS NOT NULL UNION SELECT asset_id,path "
        "FROM external_asset_paths",
        [](const db::Statement& s) {
          return std::pair{s.get_text(0), s.get_text(1)};
        }));
    // Who holds each path key among the rows read, so that a moved path is checked against all
    // of them at once instead of against every row again.
    const PathHolders holders(rows);
    for (const auto& [asset_id, path] : rows) {
      // Paths outside the source give none and are left alone. With source /a and target /b,
      // /a/x.png becomes /b/x.png, while /ab/x.png is skipped.
      const auto moved = path_key(fs::path(path), status.source, status.target);
      if (!moved) continue;
      const std::string new_path = moved->string();
      // The two checks complement each other: the query matches exact text and also sees rows
      // inserted earlier in this loop, while `holders` matches normalized keys but knows only the
      // rows read before it.
      const bool taken = QV_TRY(conn.query_value<bool>(
          "SELECT EXISTS(SELECT 1 FROM external_asset_paths WHERE path=?1 AND asset_id<>?2)",
          new_path, asset_id));
      if (taken || holders.held_by_other(*moved, asset_id)) {
        return fail(other_error("新路径已被其他素材引用，未切换位置"));
      }
      // The asset keeps its old path as a known external path beside the new one; OR IGNORE passes
      // over pairs that are already stored.
      QV_TRY(conn.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                          asset_id, path));
      QV_TRY(conn.execute("INSERT OR IGNORE INTO external_asset_paths(asset_id,path) VALUES(?1,?2)",
                          asset_id, new_path));
    }
    QV_TRY(rewrite_moved_paths(conn, status.source, status.target));
  }
  QV_TRY(insert_commit_row(conn, status.id));
  QV_TRY(tx.commit());
  return {};
}

// Entries are compared in order and the lengths must agree, so the same items listed in another
// order count as a different plan.
bool plans_equal(const Plan& a, const Plan& b) {
  auto item_eq = [](const Item& x, const Item& y) {
    return x.id == y.id && x.source == y.source && x.target == y.target && x.hash == y.hash &&
           x.bytes == y.bytes && x.projects == y.projects;
  };
  auto folder_eq = [](const Folder& x, const Folder& y) {
    return x.id == y.id && x.name == y.name && x.path == y.path && x.files == y.files;
  };
  auto missing_eq = [](const MissingFile& x, const MissingFile& y) {
    return x.id == y.id && x.path == y.path;
  };
  return std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), item_eq) &&
         std::equal(a.folders.begin(), a.folders.end(), b.folders.begin(), b.folders.end(),
                    folder_eq) &&
         std::equal(a.missing.begin(), a.missing.end(), b.missing.begin(), b.missing.end(),
                    missing_eq);
}

// The whole transfer runs inside one transaction, so a stop anywhere before the commit leaves
// the database as it was and the recomputed plan matches at the next start.
Result<void> transfer_history(FileWorkspaceState& state, db::Database& db, MoveStatus& status) {
  if (!configs_equal(file_workspace_config_snapshot(state), status.old_config)) {
    return fail(other_error("迁移计划创建后配置发生变化，请重新预览"));
  }
  // The guard and the transaction stay open to the end of the function, so the plan is recomputed
  // on the same database state that is then changed.
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(check_no_busy_work(conn));
  const LegacyPlanResult planned = QV_TRY(plan_legacy_library_move(state, conn, status.source));
  if (!plans_equal(planned.plan, *status.history) || !same_key(planned.root, status.target)) {
    return fail(other_error("历史素材或项目归属已变化，请重新预览"));
  }
  status.state = "copying";
  // The state file is not part of the transaction: after a stop it still says "copying", which the
  // next start accepts as unfinished.
  QV_TRY(save_status(state, status));
  const Plan& plan = *status.history;
  for (const auto& folder : plan.folders) {
    QV_TRY(check_move_path(folder.path));
    QV_TRY(files::create_folders(state.file_env(), folder.path));
  }
  QV_TRY(move_side_record(conn, status.target, plan.items));
  for (const auto& item : plan.items) {
    if (QV_TRY(fingerprint_file(item.source)) != item.hash) {
      return fail(other_error("复制期间源素材发生变化，未切换引用"));
    }
  }
  QV_TRY(rewrite_stored_paths(conn, plan.items));
  for (const auto& folder : plan.folders) {
    QV_TRY(conn.execute("UPDATE projects SET workspace_path=?1 WHERE id=?2", folder.path.string(),
                        folder.id));
  }
  QV_TRY(insert_commit_row(conn, status.id));
  QV_TRY(tx.commit());
  return {};
}

}  // namespace

Result<void> complete_pending_file_workspace_move(FileWorkspaceState& state, db::Database& db,
                                                  const MoveProgress& progress) {
  auto read = QV_TRY(read_move_status(state.config_file()));
  if (!read || (read->state != "pending" && read->state != "copying")) return {};
  MoveStatus status = std::move(*read);
  // Asked before any attempt, because repeating a committed move would fail its checks or apply it
  // twice; only the switch of the configuration and the record is left to do.
  if (QV_TRY(committed(db, status.id))) return finish(state, std::move(status));
  auto attempt = status.history ? transfer_history(state, db, status)
                                : copy_data_folder(state, db, status, progress);
  if (!attempt) return record_failure(state, std::move(status), attempt.error());
  detail::move_pauses.at("committed");
  return finish(state, std::move(status));
}

}  // namespace qv::core::file_workspace
