// Deleting a library asset: its canvas nodes are hidden, its row goes (the schema removes what
// hangs off it), and its files are removed when they belong to the library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// Deletes the asset's row in one transaction, after hiding its visible canvas nodes in every
// project; then, with the lock released and only for assets that do not reference an outside
// file, removes its stored file and thumbnail through delete_asset_files. An id without a row
// succeeds and touches nothing. A database failure (including the schema refusing the delete)
// rolls everything back, touches no file and is the Db error. Blocking.
Result<void> delete_asset_blocking(const LibraryPaths& paths,
                                   file_workspace::FileWorkspaceState* data_folder,
                                   db::Database& db, std::string_view asset_id);

// Hides every visible canvas node that shows the asset, in `project_id` only when given, with
// the current time as hidden_at and updated_at. Runs on the caller's connection or transaction.
Result<void> hide_asset_canvas_nodes(db::DbConn& conn, std::string_view asset_id,
                                     const std::optional<std::string>& project_id);

// Removes the stored file and then the thumbnail (a path equal to one already handled is
// skipped). Records can come back from side records in users' folders, so a file is removed
// only when it lies in a folder the library manages (is_library_managed_path with
// `data_folder`), is not a link itself, and is not
// `origin_path` (the file the asset was imported from); any other file is kept with a warning.
// A missing file is skipped silently; a failed removal is logged. Never fails; folders are
// never removed.
void delete_asset_files(const LibraryPaths& paths, file_workspace::FileWorkspaceState* data_folder,
                        const std::optional<std::string>& store_path,
                        const std::optional<std::string>& thumb_path,
                        const std::optional<std::string>& origin_path = std::nullopt);

}  // namespace qv::core::assets
