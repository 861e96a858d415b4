#include "support/temp_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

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

Result<TempFile> TempFile::create_in(const fs::path& dir, std::string_view prefix) {
  if (sodium_init() < 0) return fail(AppError::io(IoError::custom("random source unavailable")));
  // A name taken by someone else is simply passed over; six characters make that rare.
  for (int attempt = 0;; ++attempt) {
    fs::path path = dir / (std::string(prefix) + random_chars(6));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.valid()) return TempFile(std::move(fd), std::move(path));
    if (errno != EEXIST || attempt >= 100) return fail(AppError::io_errno(errno));
  }
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      owned_(std::exchange(other.owned_, false)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (owned_) ::unlink(path_.c_str());
}

Result<void> TempFile::sync_and_close() {
  if (::fsync(fd_.get()) != 0) return fail(AppError::io_errno(errno));
  if (int err = fd_.close()) return fail(AppError::io_errno(err));
  return {};
}

Result<void> TempFile::persist(const fs::path& target) {
  fd_.reset();
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(path_.c_str());
    owned_ = false;
    return fail(AppError::io_errno(err));
  }
  owned_ = false;
  // The new name survives a crash only once the folder is on disk too. The file is in place
  // already, so a folder that cannot be flushed does not undo the move.
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

}  // namespace qv::files
