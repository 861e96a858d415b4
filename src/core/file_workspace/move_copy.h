// The file steps with which a start turns a copy of the data folder into the data folder: the
// scoped copy of the planned entries, the folder records of classified folders carried to their
// new keys, and the side records of the copy pointed at the new place. Nothing in the source or
// in the old folder records is changed or removed; nothing already copied is undone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include "core/file_workspace/data_folder_move.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::file_workspace {

inline constexpr std::uint64_t kMaxSideRecordBytes = 32ull << 20;

// How far the copy of a move has got: `done` of `total` planned entries.
using MoveProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Copies each planned entry from `source` to the same place below `target`. Each file is read
// once into a hidden temporary beside its destination ("." + name + "." + UUID + ".tmp", see
// files::staging_path_beside), each piece read back and compared as it is written
// ("复制期间文件发生变化或校验失败，未切换目录" when they differ); a side record
// (".quorvelle/*.json", at most 32 MiB) that is JSON naming source paths is staged already
// re-rooted onto the target, so that it takes its name once. Then one flush of the target's file
// system makes every copy durable and only then do the temporaries take their names, so a named
// copy is always whole, also after a power loss. The names themselves are made durable by the
// caller's flush before it commits. A destination already there is compared with its source instead
// ("目标已有不同内容，原目录保持不变：" + path when it differs). A link at a destination is
// "目标目录包含链接，已停止迁移"; a destination whose folder resolves outside the target is
// "目标路径越出迁移范围", and one that resolves outside itself "目标目录中的链接越出迁移范围"
// (each folder is resolved once). A side record already at its destination that equals, as
// JSON, its source re-rooted onto the target is the rewrite of an earlier attempt and is kept.
// Logs "QuorvelleLibrary migration: i/N" every 50 entries and reports each entry to `progress`.
// On failure the temporaries of this call are removed; named copies stay.
Result<void> copy_move_entries(files::FileEnv& env, const std::filesystem::path& source,
                               const std::filesystem::path& target,
                               const std::vector<MoveEntry>& entries,
                               const MoveProgress& progress = {});

// True when `rel`, an entry found below a move's target, is a temporary that a stopped copy or
// side-record rewrite of this program left there: a regular file named as
// files::staging_path_beside names the temporary of a planned file in `planned_files`, or one
// named "." + UUID + ".tmp" in a planned ".quorvelle" folder.
bool is_own_move_temporary(const std::filesystem::path& rel,
                           const std::set<std::filesystem::path>& planned_files,
                           const std::set<std::filesystem::path>& planned_folders);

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

// Re-roots the paths inside every copied side record that still names the source (one copied
// by an earlier attempt; copy_move_entries stages its copies re-rooted already); a record over
// 32 MiB is "随图资料超过 32 MB，未切换位置", one that is not JSON is left as it is. The new
// records are written to temporaries beside the copies, flushed to disk with one flush of the
// target's file system, and then renamed over the copies.
Result<void> rewrite_side_records(files::FileEnv& env, const std::filesystem::path& source,
                                  const std::filesystem::path& target,
                                  const std::vector<MoveEntry>& entries);

}  // namespace qv::core::file_workspace
