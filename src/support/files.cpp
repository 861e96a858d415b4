#include "support/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/ids.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::files {
namespace {

namespace stdfs = std::filesystem;

std::unexpected<AppError> errno_error(int err) { return fail(AppError::io_errno(err)); }
std::unexpected<AppError> last_errno_error() { return errno_error(errno); }

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The folder entry is durable only once the folder itself is synced. Some file systems cannot
// sync a folder (EINVAL); the rename has happened then and is not undone.
int fsync_parent(const stdfs::path& path) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return fd.close();
}

int write_synced_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return errno;
  if (int err = write_all(fd.get(), bytes)) return err;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

// Copies everything from `in` (at its current offset) to `out`: in the kernel where it can,
// else through a buffer.
int copy_fd_contents(int in, int out) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
        errno == EPERM) {
      break;
    }
    return errno;
  }
  std::string buf(std::size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      return err;
    }
  }
}

// Writes a new temporary `tmp`, then renames it over `path`; see atomic_write_file.
Result<void> write_then_rename(const stdfs::path& path, const stdfs::path& tmp,
                               std::string_view bytes, mode_t mode) {
  if (int err = write_synced_new_file(tmp, bytes, mode)) {
    // Only remove what this call created: EEXIST means someone else's file.
    if (err != EEXIST) ::unlink(tmp.c_str());
    return errno_error(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return errno_error(err);
  }
  if (int err = fsync_parent(path)) return errno_error(err);
  return {};
}

}  // namespace

Result<void> atomic_write_file(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  stdfs::path tmp = path;
  tmp += ".tmp";
  // A temporary left by a crash may carry other permissions; never reuse it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_errno_error();
  return write_then_rename(path, tmp, bytes, mode);
}

Result<void> atomic_write_file_unique_tmp(const stdfs::path& path, std::string_view bytes,
                                          mode_t mode) {
  const stdfs::path tmp = path.parent_path() / ("." + ids::new_uuid_v4() + ".tmp");
  return write_then_rename(path, tmp, bytes, mode);
}

Result<void> detail::move_file_by_link(const stdfs::path& from, const stdfs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return last_errno_error();
  if (S_ISDIR(st.st_mode)) return errno_error(EINVAL);  // folders cannot be hard-linked
  if (::link(from.c_str(), to.c_str()) != 0) return last_errno_error();
  if (::unlink(from.c_str()) != 0) {
    // Leave exactly one name behind, the original one.
    const int err = errno;
    ::unlink(to.c_str());
    return errno_error(err);
  }
  return {};
}

Result<void> rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EINVAL || err == ENOSYS) return detail::move_file_by_link(from, to);
  return errno_error(err);
}

Result<void> copy_file_no_replace(const stdfs::path& from, const stdfs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return last_errno_error();
  const stdfs::path tmp =
      to.parent_path() / ("." + to.filename().string() + "." + ids::new_uuid_v4() + ".tmp");
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.valid()) return last_errno_error();
  auto discard = [&](int err) {
    out.close();
    ::unlink(tmp.c_str());
    return errno_error(err);
  };
  if (int err = copy_fd_contents(in.get(), out.get())) return discard(err);
  if (::fsync(out.get()) != 0) return discard(errno);
  if (int err = out.close()) {
    ::unlink(tmp.c_str());
    return errno_error(err);
  }
  if (auto moved = rename_no_replace(tmp, to); !moved) {
    ::unlink(tmp.c_str());
    return moved;
  }
  if (int err = fsync_parent(to)) return errno_error(err);
  return {};
}

Result<void> write_new_file(const stdfs::path& path, std::string_view bytes, mode_t mode) {
  const stdfs::path tmp =
      path.parent_path() / ("." + path.filename().string() + "." + ids::new_uuid_v4() + ".tmp");
  if (int err = write_synced_new_file(tmp, bytes, mode)) {
    if (err != EEXIST) ::unlink(tmp.c_str());
    return errno_error(err);
  }
  if (auto moved = rename_no_replace(tmp, path); !moved) {
    ::unlink(tmp.c_str());
    return moved;
  }
  if (int err = fsync_parent(path)) return errno_error(err);
  return {};
}

Result<void> rename_or_copy_file(const stdfs::path& from, const stdfs::path& to) {
  auto moved = rename_no_replace(from, to);
  if (moved) return {};
  const auto* io = moved.error().io_error();
  if (!io || io->code != EXDEV) return moved;
  QV_TRY(copy_file_no_replace(from, to));
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return errno_error(err);
  }
  return {};
}

Result<FileKind> file_kind_no_follow(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return last_errno_error();
  if (S_ISLNK(st.st_mode)) return FileKind::Symlink;
  if (S_ISREG(st.st_mode)) return FileKind::Regular;
  if (S_ISDIR(st.st_mode)) return FileKind::Directory;
  return FileKind::Other;
}

bool is_symlink_no_follow(const stdfs::path& path) {
  const auto kind = file_kind_no_follow(path);
  return kind && *kind == FileKind::Symlink;
}

Result<void> probe_writable(const stdfs::path& dir) {
  const stdfs::path probe = dir / (".quorvelle-write-" + ids::new_uuid_v4());
  const int err = write_synced_new_file(probe, "probe", 0600);
  if (err != 0) {
    if (err != EEXIST) ::unlink(probe.c_str());
    return errno_error(err);
  }
  if (::unlink(probe.c_str()) != 0) return last_errno_error();
  return {};
}

Result<std::string> read_file_bytes(const stdfs::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return last_errno_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_errno_error();
  if (S_ISDIR(st.st_mode)) return errno_error(EISDIR);

  std::string out;
  if (st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > max_bytes) return errno_error(EFBIG);
    out.reserve(size);
  }
  // The size may change while reading (and is 0 for some special files): read to the end.
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno_error();
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return errno_error(EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_text_file_utf8(const stdfs::path& path, std::size_t max_bytes) {
  std::string bytes = QV_TRY(read_file_bytes(path, max_bytes));
  if (!text::is_valid_utf8(bytes)) {
    return fail(AppError::io(IoError::custom("stream did not contain valid UTF-8")));
  }
  return bytes;
}

}  // namespace qv::files
