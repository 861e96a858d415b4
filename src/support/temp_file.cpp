#include "support/temp_file.h"

#include <sodium.h>

#include <cerrno>
#include <string>
#include <utility>

#include "support/file_env.h"
#include "support/files.h"

namespace qv::files {
namespace fs = std::filesystem;

namespace {

std::string random_chars(std::size_t n) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kChars[randombytes_uniform(static_cast<std::uint32_t>(kChars.size()))]);
  }
  return out;
}

}  // namespace

Result<TempFile> TempFile::create_in(FileEnv& env, const fs::path& dir, std::string_view prefix) {
  if (sodium_init() < 0) return fail(AppError::io(IoError::custom("random source unavailable")));
  // A name taken by someone else is simply passed over; six characters make that rare.
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / (std::string(prefix) + random_chars(6));
    auto fd = create_exclusive(env, path, 0666);
    if (fd) return TempFile(env, std::move(*fd), std::move(path));
    const IoError* io = fd.error().io_error();
    if (io == nullptr || io->code != EEXIST || attempt >= 100) return fail(fd.error());
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : env_(other.env_),
      fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      owned_(std::exchange(other.owned_, false)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (owned_) env_->unlink(path_.c_str());
}

Result<void> TempFile::sync_and_close() {
  if (env_->fsync(fd_.get()) != 0) return fail(AppError::io_errno(errno));
  if (int err = fd_.close()) return fail(AppError::io_errno(err));
  return {};
}

Result<void> TempFile::persist(const fs::path& target) {
  fd_.reset();
  if (env_->rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    env_->unlink(path_.c_str());
    owned_ = false;
    return fail(AppError::io_errno(err));
  }
  owned_ = false;
  // The new name survives a crash only once the folder is on disk too. The file is in place
  // already, so a folder that cannot be flushed does not undo the move.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  (void)sync_folder(*env_, dir);
  return {};
}

}  // namespace qv::files
