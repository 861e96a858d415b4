// Where an asset's file can be found on disk, for showing it to the user.
#pragma once

#include <filesystem>
#include <string>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::assets {

// The file the asset was imported from when it still exists (file or folder), else the
// library's file when that exists. NotFound "asset 文件: <id>" when neither does or the asset
// has no row; Db on a database failure. Takes the database lock for one query.
Result<std::filesystem::path> existing_asset_file(db::Database& db, const std::string& asset_id);

}  // namespace qv::core::assets
