// File helpers over POSIX calls. Every fallible call returns an `Io` error carrying the errno
// value (or a text of its own where no errno fits). Paths are used as given: callers that take
// paths from outside check them first. The calls that make or change files go through
// env (support/file_env.h), where tests put their faults.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "support/app_error.h"
#include "support/file_env.h"
#include "support/unique_fd.h"

namespace qv::files {

// ---- Descriptors. Interrupted calls are retried; a failure is Io with the errno value.

// Writes all of `bytes` to `fd` from its offset, going on after short writes. A write that takes
// nothing at all is Io "failed to write whole buffer".
Result<void> write_all(FileEnv& env, int fd, std::string_view bytes);
// Copies from the offset of `in` to its end onto `out`: in the kernel where the file systems
// allow it, else through a buffer.
Result<void> copy_fd(FileEnv& env, int in, int out);
// Reads into `buf` until `size` bytes are in or the file ends; the count read.
Result<std::size_t> read_up_to(int fd, void* buf, std::size_t size);
// The same from `offset` (pread), leaving the file's offset where it was.
Result<std::size_t> pread_up_to(int fd, void* buf, std::size_t size, off_t offset);
// Puts the folder's entries (names made, moved or removed) on the disk. A file system that
// cannot flush a folder (EINVAL) counts as done: the change has happened and is not undone.
Result<void> sync_folder(FileEnv& env, const std::filesystem::path& dir);

// ---- Folders

// Makes the folder `dir` and every missing folder above it (mode 0777, narrowed by the umask),
// each through env.mkdir. A folder that is there already, or a link to one, is success; a
// non-folder at `dir` or above it is Io ENOTDIR, and an empty path Io EINVAL. Folders made
// before a failure stay. Errors read as std::filesystem::create_directories reports them.
Result<void> create_folders(FileEnv& env, const std::filesystem::path& dir);
// Makes the one new folder `dir` (mode 0777, narrowed by the umask) through env.mkdir; its
// parent must exist. An existing name, a folder too, is Io EEXIST.
Result<void> create_new_folder(FileEnv& env, const std::filesystem::path& dir);

// ---- Whole files

// Creates the new file `path` (O_CREAT | O_EXCL: a link there counts as a file) with `mode`
// narrowed by the umask, open for reading and writing. An existing name fails with EEXIST.
Result<UniqueFd> create_exclusive(FileEnv& env, const std::filesystem::path& path,
                                  mode_t mode = 0644);
// create_exclusive, then all of `bytes`, fsynced and closed. On failure the file is removed
// again, unless the name was taken already (EEXIST leaves that file alone).
Result<void> write_file_exclusive(FileEnv& env, const std::filesystem::path& path,
                                  std::string_view bytes, mode_t mode = 0644);

// Replaces `path` whole with `bytes`, so that a reader sees either the old or the new content
// and a crash never leaves a torn file: the bytes go to the sibling `path` + ".tmp" (created
// new with `mode`, narrowed by the umask; a stale one is removed first), which is fsynced,
// renamed over `path`, and then the folder is fsynced. On any failure the temporary is removed
// and `path` is untouched. The folder must exist. Two writers of one path must be serialised by
// the caller (they share the temporary's name).
Result<void> atomic_write_file(FileEnv& env, const std::filesystem::path& path,
                               std::string_view bytes, mode_t mode = 0644);
// The same through the temporary `tmp`, a sibling of `path` that the caller names.
Result<void> atomic_write_file_via(FileEnv& env, const std::filesystem::path& path,
                                   const std::filesystem::path& tmp, std::string_view bytes,
                                   mode_t mode = 0644);
// The same through a temporary named "." + a new random UUID + ".tmp" in the target's folder,
// for files that several writers may replace at once (the last rename wins, none is torn).
Result<void> atomic_write_file_unique_tmp(FileEnv& env, const std::filesystem::path& path,
                                          std::string_view bytes, mode_t mode = 0644);

// Moves `from` to `to` unless `to` exists (`renameat2` with RENAME_NOREPLACE). An existing
// target gives an Io error with EEXIST and nothing moves. Where the file system cannot do that
// (EINVAL), a file (not a folder) is moved by link() and unlink() instead, which refuses an
// existing target in the same way. Moves across file systems fail with EXDEV.
Result<void> rename_no_replace(FileEnv& env, const std::filesystem::path& from,
                               const std::filesystem::path& to);

// Copies the file `from` to the new file `to`, so that `to` either does not exist or holds the
// whole content: the bytes go to a hidden, uniquely named temporary beside `to`, which is
// fsynced and then moved into place with rename_no_replace (an existing `to` fails with EEXIST
// and is left alone). The folder of `to` must exist; the temporary is removed on failure. Links
// at `from` are followed. Every failure is Io.
Result<void> copy_file_no_replace(FileEnv& env, const std::filesystem::path& from,
                                  const std::filesystem::path& to);
// Looks at a finished, fsynced copy before it takes its name.
using CopyCheck = std::function<Result<void>(const std::filesystem::path& copy)>;
// copy_file_no_replace, with `check` run on the temporary before it is moved in. When the check
// fails, the temporary is removed, `to` is left alone, and the check's error is the result.
Result<void> copy_file_verified(FileEnv& env, const std::filesystem::path& from,
                                const std::filesystem::path& to, const CopyCheck& check);

// Creates the new file `path` holding `bytes`, so that `path` either does not exist or holds
// the whole content: the bytes go to a hidden, uniquely named temporary beside it, which is
// fsynced and moved into place with rename_no_replace (an existing `path` fails with EEXIST and
// is left alone). The folder must exist; the temporary is removed on failure. Every failure is Io.
Result<void> write_new_file(FileEnv& env, const std::filesystem::path& path, std::string_view bytes,
                            mode_t mode = 0644);
// Moves the file `from` to `to`, never replacing a file at `to` (an existing target fails with
// EEXIST and nothing moves). Across file systems (EXDEV) it copies with copy_file_no_replace and
// then removes `from`; when that removal fails, the copy is removed again so that exactly the
// original remains, and the removal's error is returned. Every failure is Io and leaves `from`
// where it was.
Result<void> rename_or_copy_file(FileEnv& env, const std::filesystem::path& from,
                                 const std::filesystem::path& to);

enum class FileKind { Regular, Directory, Symlink, Other };

// What `path` itself is, without following a final symbolic link (lstat).
Result<FileKind> file_kind_no_follow(const std::filesystem::path& path);
// True when `path` itself is a symbolic link; false when it is anything else or cannot be read.
bool is_symlink_no_follow(const std::filesystem::path& path);

enum class ScratchRemoval { Removed, Kept, Absent };
// Removes `dir` with everything in it, but only when it is a real folder (not a link) strictly
// inside the system's temporary folder: Removed (a folder that cannot be removed is only left
// behind), Kept when something else is at `dir`, Absent when nothing is.
ScratchRemoval remove_scratch_folder(const std::filesystem::path& dir);

// Proves that files can be made in `dir`: creates a new uniquely named file
// ".quorvelle-write-<uuid>" there, writes and fsyncs a few bytes, closes and removes it. Any
// step's failure is the result.
Result<void> probe_writable(FileEnv& env, const std::filesystem::path& dir);

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

// The whole content of a file. A file longer than `max_bytes` is refused with EFBIG, without
// reading more than `max_bytes` + 1 bytes.
Result<std::string> read_file_bytes(const std::filesystem::path& path,
                                    std::size_t max_bytes = kNoSizeLimit);
// The same, refusing content that is not valid UTF-8 ("stream did not contain valid UTF-8").
Result<std::string> read_text_file_utf8(const std::filesystem::path& path,
                                        std::size_t max_bytes = kNoSizeLimit);

namespace detail {
// The link()+unlink() move used when the file system refuses RENAME_NOREPLACE. Exposed for
// tests, which cannot make a local file system refuse it.
Result<void> move_file_by_link(FileEnv& env, const std::filesystem::path& from,
                               const std::filesystem::path& to);
}  // namespace detail

}  // namespace qv::files
