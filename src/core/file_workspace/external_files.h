// External files: assets that reference a user's file in place instead of a library copy.
#pragma once

#include <string>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// Whether the asset is an external reference. Takes the database lock for one statement.
Result<bool> is_external_reference(db::Database& db, const std::string& asset_id);

}  // namespace qv::core::file_workspace
