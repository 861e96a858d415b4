// The seam between the program and the calls that make or change files, and the clock that
// stamps what is stored. Everything in support/files goes through the environment in use, so a
// test can install one that fails on purpose (a full disk, an I/O error, a write cut short) or
// holds the clock still, and see what the code above makes of it.
//
// The class itself is the real environment: each member is the POSIX call of its name and
// reports failure the same way (-1 with errno set). A test derives from it and overrides what it
// wants to break.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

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
  // Whole seconds since the Unix epoch.
  virtual std::int64_t now_unix_seconds();
};

// The environment in use: the real one unless a ScopedFileEnv has put another in its place.
// Thread-safe.
FileEnv& file_env();

// Puts `env` in place for the whole process while the object lives, then the one before it
// again. For tests: install it before the work under test starts, and keep `env` alive longer.
class ScopedFileEnv {
 public:
  explicit ScopedFileEnv(FileEnv& env);
  ~ScopedFileEnv();
  ScopedFileEnv(const ScopedFileEnv&) = delete;
  ScopedFileEnv& operator=(const ScopedFileEnv&) = delete;

 private:
  FileEnv* previous_;
};

}  // namespace qv::files
