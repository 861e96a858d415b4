// External files: assets that reference a user's file in place instead of a library copy.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// Whether the asset is an external reference. Takes the database lock for one statement.
Result<bool> is_external_reference(db::Database& db, const std::string& asset_id);

// The stored paths (canonical path texts) of every external reference, in the order the
// database yields them. Takes the database lock for one statement.
Result<std::vector<std::string>> list_external_store_paths(db::Database& db);

// The readable file behind `path`: a path registered for a reference becomes that reference's
// current stored path, but only while the file still has the content the user accepted (else
// Other "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认更新"); a registered path of
// a reference since copied into the library becomes the copy; any other path comes back as
// given. The lock is released before the file is read.
Result<std::string> check_external_reference_unchanged(db::Database& db, const std::string& path);

// check_external_reference_unchanged for each path in order; the first failure ends it.
Result<std::vector<std::string>> resolve_reference_paths(const std::vector<std::string>& paths,
                                                         db::Database& db);

}  // namespace qv::core::file_workspace
