/*
 * Puts switchable faults between code that writes files and the real FileEnv. The setters arm a
 * fault, and the overridden calls look at it first: they either set errno and return -1 or pass on
 * to the base class. One mutex guards the armed state and is held while a fault is decided, not
 * during the real call.
 */
#include "common/faulty_file_env.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace qv::test {
namespace {

// True when `path` names something inside `folder` (normalised), compared by components.
bool lies_below(const char* path, const std::filesystem::path& folder) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    // A folder given as "/a/b/" ends in an empty component; comparing it with the "c" of /a/b/c
    // would wrongly reject that path.
    if (fi->empty() && std::next(fi) == folder.end()) break;  // a trailing slash
    if (pi == p.end() || *pi != *fi) return false;
  }
  // Something must be left over: below /a/b, the path /a/b/c counts, /a/b and /a/b/ do not, and
  // /a/bc has already failed at "bc" against "b".
  return pi != p.end() && !pi->empty();
}

}  // namespace

void FaultyFileEnv::fail_writes_after(std::size_t bytes, int err) {
  std::lock_guard lock(mu_);
  write_budget_ = bytes;
  write_error_ = err;
}

void FaultyFileEnv::cut_writes_to(std::size_t bytes) {
  std::lock_guard lock(mu_);
  write_cut_ = bytes;
}

void FaultyFileEnv::fail_fsync(int err) {
  std::lock_guard lock(mu_);
  fsync_error_ = err;
}

void FaultyFileEnv::fail_renames(int err, std::size_t times) {
  std::lock_guard lock(mu_);
  rename_error_ = err;
  renames_to_fail_ = times;
}

void FaultyFileEnv::fail_renames_into(const std::filesystem::path& folder, int err) {
  std::lock_guard lock(mu_);
  renames_into_ = folder.lexically_normal();
  renames_into_error_ = err;
}

void FaultyFileEnv::fail_mkdirs_under(const std::filesystem::path& folder, int err,
                                      std::size_t made) {
  std::lock_guard lock(mu_);
  mkdirs_under_ = folder.lexically_normal();
  mkdir_budget_ = made;
  mkdir_error_ = err;
}

// The other error codes can stay, since they are read only while their fault is armed. The fsync
// code is its own switch, with 0 as off.
void FaultyFileEnv::heal() {
  std::lock_guard lock(mu_);
  renames_into_.reset();
  mkdirs_under_.reset();
  write_budget_.reset();
  write_cut_.reset();
  fsync_error_ = 0;
  renames_to_fail_ = 0;
}

ssize_t FaultyFileEnv::write(int fd, const void* data, std::size_t size) {
  std::size_t take = size;
  {
    std::lock_guard lock(mu_);
    // The cut comes first so that the budget pays only for bytes passed on: with 10 left, a cut of
    // 4 and a write of 8, 6 remain.
    if (write_cut_) take = std::min(take, *write_cut_);
    if (write_budget_) {
      // A write of zero bytes still goes through when the budget is spent.
      if (*write_budget_ == 0 && take > 0) {
        errno = write_error_;
        return -1;
      }
      take = std::min(take, *write_budget_);
      *write_budget_ -= take;
    }
  }
  return FileEnv::write(fd, data, take);
}

ssize_t FaultyFileEnv::copy_range(int, int, std::size_t) {
  errno = ENOSYS;
  return -1;
}

int FaultyFileEnv::fsync(int fd) {
  {
    std::lock_guard lock(mu_);
    if (fsync_error_ != 0) {
      errno = fsync_error_;
      return -1;
    }
  }
  return FileEnv::fsync(fd);
}

bool FaultyFileEnv::rename_fails(const char* to) {
  std::lock_guard lock(mu_);
  // The folder rule is tested first, so a rename it catches does not use up one of the counted
  // failures.
  if (renames_into_ && lies_below(to, *renames_into_)) {
    errno = renames_into_error_;
    return true;
  }
  if (renames_to_fail_ == 0) return false;
  --renames_to_fail_;
  errno = rename_error_;
  return true;
}

int FaultyFileEnv::rename(const char* from, const char* to) {
  return rename_fails(to) ? -1 : FileEnv::rename(from, to);
}

int FaultyFileEnv::rename_no_replace(const char* from, const char* to) {
  return rename_fails(to) ? -1 : FileEnv::rename_no_replace(from, to);
}

int FaultyFileEnv::mkdir(const char* path, mode_t mode) {
  {
    std::lock_guard lock(mu_);
    if (mkdirs_under_ && lies_below(path, *mkdirs_under_)) {
      // With `made` at 2, two mkdirs below the folder reach the real call and the third fails.
      if (mkdir_budget_ == 0) {
        errno = mkdir_error_;
        return -1;
      }
      --mkdir_budget_;
    }
  }
  return FileEnv::mkdir(path, mode);
}

// `fits` is captured by value because the returned functions outlive this call. Each `code` must
// match the errno its function arms.
std::vector<WriteFault> write_faults(std::size_t fits) {
  return {
      {"disk full part way", [fits](FaultyFileEnv& env) { env.fail_writes_after(fits, ENOSPC); },
       ENOSPC},
      {"I/O error on the first write", [](FaultyFileEnv& env) { env.fail_writes_after(0, EIO); },
       EIO},
      {"I/O error on fsync", [](FaultyFileEnv& env) { env.fail_fsync(EIO); }, EIO},
      {"I/O error on the final rename", [](FaultyFileEnv& env) { env.fail_renames(EIO); }, EIO},
  };
}

}  // namespace qv::test
