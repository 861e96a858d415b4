// Before a project's own folder is emptied, files in it that other projects still use are copied
// into the folder of the earliest-created of those projects and the database is pointed at the
// copies; the originals join the deletion's file list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::project_deletion {

struct TransferResult {
  std::uint64_t moved_assets = 0;
  // Sources of the copied files and their side records: removed with the project.
  std::vector<std::filesystem::path> delete_list;
};

// Runs inside the deletion's transaction. Does nothing without a data folder (`data_folder`
// null) or without a recorded folder for the project.
Result<TransferResult> transfer_shared_files(db::Tx& tx,
                                             file_workspace::FileWorkspaceState* data_folder,
                                             const std::string& project_id);

}  // namespace qv::core::project_deletion
