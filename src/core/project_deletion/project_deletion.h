// Deleting a project, crash-safe: files are moved aside under names recorded in a flushed
// manifest, the one database transaction decides whether the deletion happened, and only after
// its COMMIT are the staged files removed (see deletion_manifest.h for the recovery).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/assets/library_paths.h"
#include "core/file_workspace/creative_records.h"
#include "core/project_deletion/deletion_manifest.h"
#include "core/project_deletion/deletion_plan.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/pause_points.h"

namespace qv::core::project_deletion {

// The library's lock of side records (see creative_records.h), held for a whole deletion.
using file_workspace::creative_files_lock;

// Deletes one project. Without a confirmation (mode "keep") every asset and file stays, except
// the sources of shared files transferred out of the project's own folder; with one (mode
// "delete_exclusive") it must equal the confirmation of a fresh plan ("项目素材或文件已变化，
// 请重新打开删除确认" otherwise) and the plan's exclusive assets and files go too. Takes
// `creative_files_lock` and the database lock itself; the caller holds neither. A failed
// clean-up after the COMMIT is reported in `cleanup_pending`, not as an error. `data_folder`
// (null for a library without one) names the project folders and the managed folders files
// may be removed from.
Result<ProjectDeletionOutcome> transfer_and_delete_project(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const std::string& project_id,
    const std::optional<std::string>& confirmation);

// Moves every manifest file to its staged name (each checked by `check_deletable_file`; an
// existing staged name is "删除暂存路径冲突"), then deletes the project row and the exclusive
// assets, inside the caller's transaction. `staged_count`, when given, receives how many files
// were moved, also on failure.
Result<void> stage_deletion_files(db::Tx& tx, const assets::LibraryPaths& paths,
                                  file_workspace::FileWorkspaceState* data_folder,
                                  const Manifest& manifest, const std::string& project_id,
                                  const std::vector<std::string>& exclusive_asset_ids,
                                  std::size_t* staged_count = nullptr);

// ROLLBACK of the open transaction; its own failure is returned.
Result<void> rollback_deletion(db::Tx& tx);

// The first error when the restore that followed it succeeded; otherwise Other with both texts
// joined by "；文件恢复未完成：". `first_is_commit` shows a failed COMMIT without its "db: ".
AppError join_restore_failure(const AppError& first, const Result<void>& restore,
                              bool first_is_commit = false);

namespace detail {
// Test seam: called at the named points of a deletion ("manifest-written", "file-staged",
// "before-commit", "after-commit") so that crash tests can stop the process there.
extern support::PausePoints deletion_pauses;
}  // namespace detail

}  // namespace qv::core::project_deletion
