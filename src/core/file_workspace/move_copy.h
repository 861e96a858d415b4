// The file steps with which a start turns a copy of the data folder into the data folder: the
// scoped copy of the planned entries, the folder records of classified folders carried to their
// new keys, and the side records of the copy pointed at the new place. Nothing in the source or
// in the old folder records is changed or removed; nothing already copied is undone.
#pragma once

#include <filesystem>
#include <vector>

#include "core/file_workspace/data_folder_move.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::file_workspace {

inline constexpr std::uint64_t kMaxSideRecordBytes = 32ull << 20;

// Copies each planned entry from `source` to the same place below `target` with the verified
// copy. A link at a destination is "目标目录包含链接，已停止迁移"; a destination whose folder
// resolves outside the target is "目标路径越出迁移范围", and one that resolves outside itself
// "目标目录中的链接越出迁移范围". A side record (".quorvelle/*.json") already at its
// destination that equals, as JSON, its source re-rooted onto the target is the rewrite of an
// earlier attempt and is kept. Logs "QuorvelleLibrary migration: i/N" every 50 entries.
Result<void> copy_move_entries(files::FileEnv& env, const std::filesystem::path& source,
                               const std::filesystem::path& target,
                               const std::vector<MoveEntry>& entries);

// The folder-record store of the application data folder that holds `config_file`.
std::filesystem::path folder_record_store(const std::filesystem::path& config_file);

// `base` joined with the lowercase hex SHA-256 of the folder's path text (UTF-8, invalid bytes
// replaced). The text is hashed as it is, without case folding: two folders whose names differ
// only in case are two folders here.
std::filesystem::path folder_record_path(const std::filesystem::path& folder,
                                         const std::filesystem::path& base);

// For each folder record whose classified folder lies at or below `source`, a new record under
// the key of its new place: the same "classification.json" bytes and a "source.json" naming the
// new root. Old records stay. An unreadable "source.json" is Io, an unparsable one "json: ".
Result<void> copy_folder_records(files::FileEnv& env, const std::filesystem::path& config_file,
                                 const std::filesystem::path& source,
                                 const std::filesystem::path& target);

// Re-roots the paths inside every copied side record; a record over 32 MiB is
// "随图资料超过 32 MB，未切换位置", one that is not JSON is left as it is.
Result<void> rewrite_side_records(files::FileEnv& env, const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  const std::vector<MoveEntry>& entries);

}  // namespace qv::core::file_workspace
