// External files: assets that reference a user's file in place instead of a library copy.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// Whether the asset is an external reference. Takes the database lock for one statement.
Result<bool> is_external_reference(db::Database& db, const std::string& asset_id);

// The stored paths (canonical path texts) of all external references, in the order the query
// yields them. Takes the database lock for one statement.
Result<std::vector<std::string>> list_external_store_paths(db::Database& db);

// The path to read for `path`: a path under which no reference was registered comes back as
// given; a reference path gives the reference's current stored path, when the file there still
// has the accepted content (else Other "外部参考图已修改，请先在本机文件浏览器的「外部引用」中确认
// 更新"), or at once when the reference was copied into the library. The database lock is
// released before the file is hashed. Errors of resolving and reading the file pass on.
Result<std::string> check_external_reference_unchanged(db::Database& db, const std::string& path);

// check_external_reference_unchanged of each path in order; the first failure ends it.
Result<std::vector<std::string>> resolve_reference_paths(db::Database& db,
                                                         const std::vector<std::string>& paths);

// The asset registered under `path` (any of a reference's paths, also after it was copied into
// the library), read on the caller's connection.
struct RegisteredPath {
  std::string asset_id;
  std::optional<std::string> fingerprint;  // none once the reference was copied into the library
  std::string store_path;
};
// Db DbError::no_rows() when no asset is registered under the path, so that the caller can tell
// it from other failures.
Result<RegisteredPath> find_external_by_path(db::DbConn& conn, const std::string& path);

// The accepted fingerprint of a reference; Db DbError::no_rows() for an asset that is none.
Result<std::string> stored_external_fingerprint(db::DbConn& conn, const std::string& asset_id);

// `expected` while the file at `path` still has that fingerprint; none when no fingerprint is
// given, the content differs or the file cannot be read.
std::optional<std::string> fingerprint_if_present(const std::optional<std::string>& expected,
                                                  const std::filesystem::path& path);

// The path as text (invalid UTF-8 replaced) when `present`.
std::optional<std::string> path_text_if(bool present, const std::filesystem::path& path);
// The same when `option` holds a value.
template <class T>
std::optional<std::string> path_to_text_option(const std::optional<T>& option,
                                               const std::filesystem::path& path) {
  return path_text_if(option.has_value(), path);
}

}  // namespace qv::core::file_workspace
