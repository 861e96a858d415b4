// A file environment that breaks on purpose, for tests of what the program does when the disk
// fills up, a device reports an I/O error or a write is cut short. It affects only the code it
// is handed to (a database opened with it, a call given it). Calls it is not told to break go
// to the real environment.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/file_env.h"

namespace qv::test {

class FaultyFileEnv : public files::FileEnv {
 public:
  FaultyFileEnv() = default;
  FaultyFileEnv(const FaultyFileEnv&) = delete;
  FaultyFileEnv& operator=(const FaultyFileEnv&) = delete;

  // Writes succeed until `bytes` have been written in all from now on; the write that would go
  // past that mark writes what still fits (a short write) and every later one fails with `err`.
  void fail_writes_after(std::size_t bytes, int err);
  // Every write takes at most `bytes` bytes (0: nothing at all); none fails.
  void cut_writes_to(std::size_t bytes);
  void fail_fsync(int err);
  // The next `times` renames (replacing or not) fail with `err`.
  void fail_renames(int err, std::size_t times = std::numeric_limits<std::size_t>::max());
  // Renames (replacing or not) onto a name anywhere below `folder` fail with `err`.
  void fail_renames_into(const std::filesystem::path& folder, int err);
  // Folders anywhere below `folder` are made until `made` of them are; every later mkdir there
  // fails with `err`.
  void fail_mkdirs_under(const std::filesystem::path& folder, int err, std::size_t made = 0);
  // Everything works again.
  void heal();

  ssize_t write(int fd, const void* data, std::size_t size) override;
  // Always "not here", so that every copied byte passes through write() and its faults.
  ssize_t copy_range(int in, int out, std::size_t size) override;
  int fsync(int fd) override;
  int rename(const char* from, const char* to) override;
  int rename_no_replace(const char* from, const char* to) override;
  int mkdir(const char* path, mode_t mode) override;

 private:
  bool rename_fails(const char* to);

  std::mutex mu_;
  std::optional<std::size_t> write_budget_;
  int write_error_ = 0;
  std::optional<std::size_t> write_cut_;
  int fsync_error_ = 0;
  int rename_error_ = 0;
  std::size_t renames_to_fail_ = 0;
  std::optional<std::filesystem::path> renames_into_;
  int renames_into_error_ = 0;
  std::optional<std::filesystem::path> mkdirs_under_;
  std::size_t mkdir_budget_ = 0;
  int mkdir_error_ = 0;
};

// One way for a file write to go wrong, and the errno the caller should see.
struct WriteFault {
  std::string name;
  std::function<void(FaultyFileEnv&)> apply;
  int code;
};

// The faults every path that writes files should survive: the disk filling up after
// `fits` bytes, an I/O error on the first write, on fsync, and on the rename that gives the
// file its name.
std::vector<WriteFault> write_faults(std::size_t fits);

}  // namespace qv::test
