// The seam between the program and the calls that make or change files. Every call of
// support/files that makes, changes or removes a file takes the environment it goes through as
// its first argument; nothing is swapped process-wide. A library's stores use their database's
// (db::Database::file_env()), other owners of files take one in their constructor, and code that
// is handed none uses real_file_env(). A test hands in one that fails on purpose (a full disk, an
// I/O error, a write cut short) and sees what the code above makes of it.
//
// The class itself is the real environment: each member is the POSIX call of its name and
// reports failure the same way (-1 with errno set). A test derives from it and overrides what it
// wants to break; an environment must be thread-safe and outlive its users.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace qv::files {

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // open(2) with O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, for reading and writing: a new file,
  // never an existing one nor a link's target. A descriptor, or -1.
  virtual int create_exclusive(const char* path, mode_t mode);
  // write(2): the count written, possibly fewer than asked, or -1.
  virtual ssize_t write(int fd, const void* data, std::size_t size);
  // copy_file_range(2) between the two current offsets: the count copied, 0 at the end of `in`,
  // or -1. Where it cannot copy (EXDEV, ENOSYS, EINVAL, EOPNOTSUPP, EPERM) the bytes go
  // through write() instead.
  virtual ssize_t copy_range(int in, int out, std::size_t size);
  virtual int fsync(int fd);
  // rename(2), replacing a file at `to`.
  virtual int rename(const char* from, const char* to);
  // renameat2(2) with RENAME_NOREPLACE: an existing `to` fails with EEXIST.
  virtual int rename_no_replace(const char* from, const char* to);
  virtual int unlink(const char* path);
  // mkdir(2): one new folder, `mode` narrowed by the umask. An existing name fails with EEXIST.
  virtual int mkdir(const char* path, mode_t mode);
};

// The real environment, shared by everyone who uses it.
FileEnv& real_file_env();

}  // namespace qv::files
