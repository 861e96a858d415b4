#include "support/file_env.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "support/time.h"

namespace qv::files {
namespace {

FileEnv& real_env() {
  static FileEnv env;
  return env;
}

std::atomic<FileEnv*>& current_env() {
  static std::atomic<FileEnv*> current{&real_env()};
  return current;
}

}  // namespace

int FileEnv::create_exclusive(const char* path, mode_t mode) {
  return ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

ssize_t FileEnv::write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}

ssize_t FileEnv::copy_range(int in, int out, std::size_t size) {
  return ::copy_file_range(in, nullptr, out, nullptr, size, 0);
}

int FileEnv::fsync(int fd) { return ::fsync(fd); }

int FileEnv::rename(const char* from, const char* to) { return ::rename(from, to); }

int FileEnv::rename_no_replace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int FileEnv::unlink(const char* path) { return ::unlink(path); }

std::int64_t FileEnv::now_unix_seconds() { return timeutil::unix_now_seconds(); }

FileEnv& file_env() { return *current_env().load(std::memory_order_acquire); }

ScopedFileEnv::ScopedFileEnv(FileEnv& env)
    : previous_(current_env().exchange(&env, std::memory_order_acq_rel)) {}

ScopedFileEnv::~ScopedFileEnv() { current_env().store(previous_, std::memory_order_release); }

}  // namespace qv::files
