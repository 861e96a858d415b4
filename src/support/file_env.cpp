/*
 * Forwards each virtual member to a single system call without retrying or translating errors, so
 * callers must handle short writes, EINTR and errno themselves.
 */
#include "support/file_env.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::files {

int FileEnv::create_exclusive(const char* path, mode_t mode) {
  return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

ssize_t FileEnv::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

ssize_t FileEnv::copy_range(int in, int out, std::size_t size) {
  // Null offsets make the kernel use and advance both descriptors' file positions, so repeated
  // calls continue where the last one stopped.
  return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

int FileEnv::fsync(int fd) { return ::fsync(fd); }

int FileEnv::rename(const char* from, const char* to) { return ::rename(from, to); }

int FileEnv::rename_no_replace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int FileEnv::unlink(const char* path) { return ::unlink(path); }

int FileEnv::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

FileEnv& real_file_env() {
  static FileEnv env;
  return env;
}

}  // namespace qv::files
