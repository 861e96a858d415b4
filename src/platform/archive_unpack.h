// Unpacking a downloaded archive (tar, tar.gz or zip) into a folder, in process with libarchive:
// no outside `tar` is run, so neither its format support nor a PATH lookup decides what happens.
// Entries with absolute paths, ".." steps, or links that point out of the folder are refused
// before anything of them is written; regular files keep their Unix permission bits (never
// set-id or sticky), so an unpacked program stays executable.
//
// Thread safety: blocking; calls on different archives may run at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace qv::platform {

enum class UnpackFailure {
  kStopped,  // `stop` said so between two pieces
  kOutward,  // an entry that would land outside the folder; `text` is its path as stored
  kArchive,  // libarchive's own description of a read or write failure
  kMissing,  // the one member asked for is not in the archive (or not a regular file)
};

struct UnpackError {
  UnpackFailure kind = UnpackFailure::kArchive;
  std::string text;
};

// Unpacks every entry of `archive` below `into`, which must exist. Files of the same name are
// replaced; the folder is not emptied first. `stop`, when set, is asked before each entry and
// between the data blocks of a large one. On a failure what was written so far stays.
std::expected<void, UnpackError> unpack_archive(const std::filesystem::path& archive,
                                                const std::filesystem::path& into,
                                                const std::function<bool()>& stop = {});

// Takes only the regular file `member` (its path inside the archive, as stored) out of
// `archive` and writes it to `target` (replaced; mode 0644), so no other entry of the archive
// ever reaches the disk. `kMissing` names the member when it is absent; on any failure
// `target` may hold a partial file.
std::expected<void, UnpackError> unpack_member(const std::filesystem::path& archive,
                                               std::string_view member,
                                               const std::filesystem::path& target,
                                               const std::function<bool()>& stop = {});

}  // namespace qv::platform
