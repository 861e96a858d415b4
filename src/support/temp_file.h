// A file written in full before it takes its final name: created new beside its target,
// removed when dropped, and moved over the target (replacing it) only when asked.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/app_error.h"
#include "support/file_env.h"
#include "support/unique_fd.h"

namespace qv::files {

class TempFile {
 public:
  // A new empty file `prefix` + six random letters and digits in `dir`, open for writing, with
  // mode 0666 narrowed by the umask. Io error when it cannot be made. Every later change of the
  // file goes through `env`, which must outlive it.
  static Result<TempFile> create_in(FileEnv& env, const std::filesystem::path& dir,
                                    std::string_view prefix = ".tmp");

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes and removes the file unless it was moved to its target.
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Flushes the content to the disk and closes the file (Io errors).
  Result<void> sync_and_close();
  // Renames the file to `target`, replacing a file there, then flushes the folder (best
  // effort). When the rename fails the file is removed and the rename's Io error returned.
  Result<void> persist(const std::filesystem::path& target);

 private:
  TempFile(FileEnv& env, UniqueFd fd, std::filesystem::path path)
      : env_(&env), fd_(std::move(fd)), path_(std::move(path)) {}

  FileEnv* env_;
  UniqueFd fd_;
  std::filesystem::path path_;
  bool owned_ = true;  // false once moved to its target (or moved from)
};

}  // namespace qv::files
