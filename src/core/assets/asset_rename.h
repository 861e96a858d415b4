// Renaming an asset: the record takes the name as the user wrote it, and the library's files
// are renamed after it.
#pragma once

#include <string>
#include <string_view>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/pause_points.h"

namespace qv::core::assets {

// Sets the asset's name (exactly `new_name`) and marks it as the user's own. An external
// reference changes only its record. Otherwise the stored file and a thumbnail of its own are
// renamed in their folders to the new name made safe as a file name (the id when nothing is
// left of it), keeping their extensions; a name already taken by another file gets the id's
// first characters appended, and no file is ever replaced. Failures: "该素材没有本地文件，无法
// 重命名" for an asset without a row or stored file; the Io error of a rename, with any file
// already moved put back and the record unchanged; the Db error of the update, with the moved
// files put back. The database lock is held only per statement, never while files move; when the
// row is gone by the time it is updated (deleted meanwhile), the files go back to their old
// names, are removed as the delete removes them, and the result is the no-file failure above.
Result<void> rename_asset_blocking(const LibraryPaths& paths,
                                   file_workspace::FileWorkspaceState* data_folder,
                                   db::Database& db, const std::string& asset_id,
                                   const std::string& new_name);

namespace detail {
// Test seam: called at "files-moved", after the files took their new names and before the row
// is updated.
extern support::PausePoints rename_pauses;
}  // namespace detail

}  // namespace qv::core::assets
