// Renaming and deleting the file of an asset on disk, from the path the page shows. Both first
// prove that the record and that file still agree, so a stale view never touches the wrong file,
// and both hold the database lock from the first check to the commit. Blocking.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/unique_fd.h"

namespace qv::core::external_files {

// The canonical path of the asset's file when `path` is that file: a regular file, not a link,
// the same file as the stored path, and for a reference still of the accepted content. Errors:
// "文件记录已变化，请刷新后重试" (no record or no stored path), "文件已变为链接，请刷新后重试",
// "文件位置已变化，请刷新后重新选择", "文件内容已变化，请先更新引用后重试", Io, Db. Runs on the
// caller's connection, inside its transaction.
Result<std::filesystem::path> check_local_file_unchanged(db::DbConn& conn,
                                                         const std::string& asset_id,
                                                         const std::filesystem::path& path);

// Copies all of `source` into the open `dest` and flushes it to disk. Errors: Io.
Result<void> copy_file_into(files::FileEnv& env, const std::filesystem::path& source,
                            UniqueFd& dest);

// link(2)'s signature: makes `to` a second name of `from`; 0, or -1 with errno set.
using LinkFn = std::function<int(const char* from, const char* to)>;

// Renames the asset's file `path` to the cleaned `name` with the file's extension (none when it
// has none) in the same folder, and records the new path (the old and the new in the asset's
// registered paths; origin and thumbnail paths follow when they named the old file). The new
// name is made as a hard link (`link`, ::link by default) or else as a copy, the records change,
// the old name goes, and the transaction commits; on a failure the file keeps exactly one name,
// the old one. The same name changes nothing. Errors: those of check_local_file_unchanged;
// "文件名称不能为空"; "同名文件已存在，请使用其他名称"; "该名称已有其他素材记录，请使用其他名称";
// "素材已不存在"; Io; Db.
Result<assets::Asset> rename_local_file(db::Database& db, const std::string& asset_id,
                                        const std::filesystem::path& path, const std::string& name,
                                        const LinkFn& link = {});

// Deletes the asset's file `path` and its record, hiding its canvas nodes. The file is moved
// aside (a hidden name in its folder) before the commit and removed after it; a failed commit
// moves it back, so the file and the record always stay together. Only the file itself goes:
// thumbnails, side records and previews stay. Errors: those of check_local_file_unchanged, Io,
// Db.
Result<void> delete_local_file_asset(db::Database& db, const std::string& asset_id,
                                     const std::filesystem::path& path);

}  // namespace qv::core::external_files
