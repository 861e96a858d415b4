/*
 * Runs one project deletion so that the database commit decides its outcome. Under the side-record
 * lock and then the database lock it plans, copies out files other projects use, writes a
 * manifest, renames each listed file to a staged name, deletes the rows and commits. The same
 * manifest is then settled in one of two directions: a last argument of true puts the staged files
 * back after a failed staging or commit, false finishes their removal after a successful one.
 */
#include "core/project_deletion/project_deletion.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/assets/asset.h"
#include "core/project_deletion/project_transfer.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/time.h"

namespace qv::core::project_deletion {
namespace fs = std::filesystem;

namespace detail {
constinit support::PausePoints deletion_pauses;
}  // namespace detail

namespace {
void pause_point(std::string_view point) { detail::deletion_pauses.at(point); }
}  // namespace

Result<void> rollback_deletion(db::Tx& tx) { return tx.execute_batch("ROLLBACK"); }

AppError join_restore_failure(const AppError& first, const Result<void>& restore,
                              bool first_is_commit) {
  // With the files back in place there is nothing to add, so the caller gets the first error
  // unchanged, its kind included.
  if (restore) return first;
  const std::string first_text = first_is_commit && first.db_error() != nullptr
                                     ? first.db_error()->display()
                                     : format_app_error(first);
  return other_error(first_text + "；文件恢复未完成：" + format_app_error(restore.error()));
}

Result<void> stage_deletion_files(db::Tx& tx, const assets::LibraryPaths& paths,
                                  file_workspace::FileWorkspaceState* data_folder,
                                  const Manifest& manifest, const std::string& project_id,
                                  const std::vector<std::string>& exclusive_asset_ids,
                                  std::size_t* staged_count) {
  // Zeroed before the first check, so a failure on the very first file tells the caller that
  // nothing has to be moved back.
  if (staged_count != nullptr) *staged_count = 0;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const fs::path file(manifest.files[i]);
    QV_TRY(check_deletable_file(paths, data_folder, file));
    // The staged name depends on the position in the list as well as on the file and the
    // operation, so the order of `manifest.files` must not change between writing, staging and
    // settling.
    const fs::path staged = staged_deletion_path(file, manifest.operation, i);
    std::error_code ec;
    // Catches a taken name early; the no-replace rename below covers one that appears after this
    // check, and its EEXIST gets the same message.
    if (fs::exists(staged, ec)) return fail(other_error("删除暂存路径冲突"));
    if (auto r = files::rename_no_replace(tx.file_env(), file, staged); !r) {
      const auto* io = r.error().io_error();
      if (io != nullptr && io->code == EEXIST) return fail(other_error("删除暂存路径冲突"));
      return fail(r.error());
    }
    if (staged_count != nullptr) *staged_count = i + 1;
    pause_point("file-staged");
  }
  // Rows are deleted only once every file has been renamed, and stay uncommitted here. An error
  // from these statements therefore returns with all files counted as staged, and the caller can
  // undo both sides.
  QV_TRY(tx.execute("DELETE FROM projects WHERE id=?1", project_id));
  for (const auto& id : exclusive_asset_ids) {
    QV_TRY(assets::delete_asset_row(tx.conn(), id));
  }
  return {};
}

Result<ProjectDeletionOutcome> transfer_and_delete_project(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const std::string& project_id,
    const std::optional<std::string>& confirmation) {
  std::lock_guard files_guard(creative_files_lock(db));
  // Leftovers of interrupted runs are settled before planning, so the analysis does not work from
  // files that are still under staged names.
  QV_TRY(recover_interrupted_deletions(db, paths, data_folder));

  auto conn = db.lock();
  // Immediate takes the write lock at the start, so no other writer can change the rows between
  // the plan and the commit.
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  QV_TRY(ensure_no_unfinished_project_work(conn, project_id));
  ProjectDeletionPlan plan = QV_TRY(analyze_project_deletion(conn, paths, data_folder, project_id));

  if (confirmation) {
    if (confirmation->empty() || *confirmation != plan.confirmation) {
      return fail(other_error("项目素材或文件已变化，请重新打开删除确认"));
    }
  } else {
    // Without a confirmation the planned removals are dropped, and only what the transfer adds
    // below can still be staged.
    plan.exclusive_asset_ids.clear();
    plan.exclusive_files.clear();
  }

  const TransferResult transfer = QV_TRY(transfer_shared_files(tx, data_folder, project_id));
  // The set merges a path named by both the plan and the transfer; listed twice, its second rename
  // would find no source.
  for (const auto& p : transfer.delete_list) plan.exclusive_files.insert(p);

  // Counted before staging deletes the project row.
  const auto members = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM project_assets WHERE project_id=?1", project_id));

  Manifest manifest;
  manifest.project = project_id;
  manifest.operation = ids::new_ulid(db.clock());
  for (const auto& f : plan.exclusive_files) {
    manifest.files.push_back(QV_TRY(manifest_path_text(f)));
  }

  const fs::path staging = staging_folder(paths);
  QV_TRY(files::create_folders(db.file_env(), staging));
  QV_TRY(check_staging_folder(staging, paths.root));
  // Must be written before the first rename, because it is the record of which files were given
  // staged names.
  const fs::path manifest_path = QV_TRY(write_deletion_manifest(db.file_env(), staging, manifest));
  pause_point("manifest-written");

  std::size_t staged_count = 0;
  if (auto staged = stage_deletion_files(tx, paths, data_folder, manifest, project_id,
                                         plan.exclusive_asset_ids, &staged_count);
      !staged) {
    // Rows go back before files do. If the rollback itself fails, the files are left staged and
    // the manifest is not settled here.
    if (auto rb = rollback_deletion(tx); !rb) return fail(rb.error());
    // Only what this run moved comes back: a file found under a later staged name is not ours
    // (it is why staging stopped) and must not be moved over the file it would replace.
    Manifest moved = manifest;
    // If the file at index 2 of five is refused, the count is 2 and the list keeps indexes 0 and
    // 1, whose staged names are unchanged by the cut.
    moved.files.resize(staged_count);
    auto restore =
        settle_deletion_manifest(db.file_env(), paths, data_folder, manifest_path, moved, true);
    return fail(join_restore_failure(staged.error(), restore));
  }
  pause_point("before-commit");

  if (auto committed = tx.commit(); !committed) {
    (void)rollback_deletion(tx);
    // Staging finished before the commit was tried, so the whole manifest is put back here, not a
    // shortened one.
    auto restore =
        settle_deletion_manifest(db.file_env(), paths, data_folder, manifest_path, manifest, true);
    if (restore) return fail(committed.error());
    return fail(join_restore_failure(committed.error(), restore, true));
  }
  pause_point("after-commit");

  ProjectDeletionOutcome out;
  if (auto finish = settle_deletion_manifest(db.file_env(), paths, data_folder, manifest_path,
                                             manifest, false);
      !finish) {
    out.cleanup_pending.push_back(format_app_error(finish.error()));
  }
  out.removed_members = static_cast<std::uint64_t>(members);
  out.deleted_assets = plan.exclusive_asset_ids.size();
  // With a confirmation, 3 shared and 1 unsafe asset give 4; without one no asset row is deleted,
  // so the member count is reported.
  out.preserved_shared = confirmation ? plan.preserved_shared_count + plan.preserved_unsafe_count
                                      : out.removed_members;
  out.moved_assets = transfer.moved_assets;
  return out;
}

}  // namespace qv::core::project_deletion
