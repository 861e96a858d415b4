#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "support/file_env.h"
#include "support/file_staging.h"
#include "support/ids.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::files {
namespace {

namespace stdfs = std::filesystem;

std::unexpected<AppError> errno_error(int err) { return fail(AppError::io_errno(err)); }
std::unexpected<AppError> last_errno_error() { return errno_error(errno); }

// Errors of copy_file_range that mean "not here", not "failed".
bool kernel_copy_unavailable(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EPERM;
}

Result<void> sync_fd(FileEnv& env, int fd) {
  if (env.fsync(fd) != 0) return last_errno_error();
  return {};
}

// Reads until `size` bytes are in or the file ends: from the file's offset, or from `offset`
// (leaving the file's own alone).
Result<std::size_t> fill(int fd, char* buf, std::size_t size, std::optional<off_t> offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = offset ? ::pread(fd, buf + got, size - got, *offset + static_cast<off_t>(got))
                             : ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno_error();
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// The folder entry is durable only once the folder itself is synced.
Result<void> sync_parent(FileEnv& env, const stdfs::path& path) {
  stdfs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  return sync_folder(env, dir);
}

// A hidden, uniquely named sibling of `path` for content on its way there; its name tells whose
// it is, so that what a killed writer left can be recognised.
stdfs::path temporary_beside(const stdfs::path& path) { return staging_path_beside(path); }

// Removes a file this call made unless it took its final name; a failure to remove it leaves
// a temporary behind and changes nothing else.
class MadeFile {
 public:
  MadeFile(FileEnv& env, stdfs::path path) : env_(env), path_(std::move(path)) {}
  ~MadeFile() {
    if (!kept_) env_.unlink(path_.c_str());
  }
  MadeFile(const MadeFile&) = delete;
  MadeFile& operator=(const MadeFile&) = delete;
  void keep() { kept_ = true; }

 private:
  FileEnv& env_;
  stdfs::path path_;
  bool kept_ = false;
};

// Writes a new temporary `tmp`, then renames it over `path`; see atomic_write_file.
Result<void> write_then_rename(FileEnv& env, const stdfs::path& path, const stdfs::path& tmp,
                               std::string_view bytes, mode_t mode) {
  QV_TRY(write_file_exclusive(env, tmp, bytes, mode));
  MadeFile made(env, tmp);
  if (env.rename(tmp.c_str(), path.c_str()) != 0) return last_errno_error();
  made.keep();
  return sync_parent(env, path);
}

// Moves the finished temporary `tmp` to the new name `path`; see write_new_file.
Result<void> move_in_new(FileEnv& env, const stdfs::path& tmp, const stdfs::path& path) {
  MadeFile made(env, tmp);
  QV_TRY(rename_no_replace(env, tmp, path));
  made.keep();
  return sync_parent(env, path);
}

// What stat(2) finds at `path`, following links. A name that is not there, or lies under a
// non-folder (ENOTDIR), is Missing; other failures are errors.
enum class Presence { Folder, NotFolder, Missing };
Result<Presence> presence_of(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) ? Presence::Folder : Presence::NotFolder;
  if (errno == ENOENT || errno == ENOTDIR) return Presence::Missing;
  return last_errno_error();
}

bool is_dot_name(const stdfs::path& name) { return name == "." || name == ".."; }

}  // namespace

Result<void> create_folders(FileEnv& env, const stdfs::path& dir) {
  if (dir.empty()) return errno_error(EINVAL);
  switch (QV_TRY(presence_of(dir))) {
    case Presence::Folder:
      return {};
    case Presence::NotFolder:
      return errno_error(ENOTDIR);
    case Presence::Missing:
      break;
  }
  // The missing folders, deepest first, found by going up to the first one that is there.
  std::vector<stdfs::path> missing;
  stdfs::path at = dir;
  if (at.has_relative_path() && !at.has_filename()) at = at.parent_path();
  for (;;) {
    if (!is_dot_name(at.filename())) missing.push_back(at);
    stdfs::path up = at.parent_path();
    if (up.empty() || up == at) break;
    at = std::move(up);
    const auto found = presence_of(at);
    // A folder above that cannot be looked at is left to mkdir, which says why.
    if (!found || *found == Presence::Folder) break;
    if (*found == Presence::NotFolder) return errno_error(ENOTDIR);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (env.mkdir(it->c_str(), 0777) == 0) continue;
    const int err = errno;
    // Made meanwhile by someone else is as good as made here.
    if (err == EEXIST && presence_of(*it).value_or(Presence::Missing) == Presence::Folder) {
      continue;
    }
    return errno_error(err);
  }
  return {};
}

Result<void> create_new_folder(FileEnv& env, const stdfs::path& dir) {
  if (env.mkdir(dir.c_str(), 0777) != 0) return last_errno_error();
  return {};
}

Result<void> write_all(FileEnv& env, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = env.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_errno_error();
    }
    // Going round again would never end.
    if (n == 0) return fail(AppError::io(IoError::custom("failed to write whole buffer")));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> copy_fd(FileEnv& env, int in, int out) {
  for (;;) {
    const ssize_t n = env.copy_range(in, out, std::size_t{1} << 30);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (kernel_copy_unavailable(errno)) break;
    return last_errno_error();
  }
  std::string buf(std::size_t{1} << 16, '\0');
  for (;;) {
    const std::size_t n = QV_TRY(read_up_to(in, buf.data(), buf.size()));
    if (n == 0) return {};
    QV_TRY(write_all(env, out, std::string_view(buf.data(), n)));
  }
}

Result<std::size_t> read_up_to(int fd, void* buf, std::size_t size) {
  return fill(fd, static_cast<char*>(buf), size, std::nullopt);
}

Result<std::size_t> pread_up_to(int fd, void* buf, std::size_t size, off_t offset) {
  return fill(fd, static_cast<char*>(buf), size, offset);
}

Result<void> sync_folder(FileEnv& env, const stdfs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_errno_error();
  // Some file systems cannot sync a folder.
  if (env.fsync(fd.get()) != 0 && errno != EINVAL) return last_errno_error();
  if (int err = fd.close()) return errno_error(err);
  return {};
}

Result<UniqueFd> create_exclusive(FileEnv& env, const stdfs::path& path, mode_t mode) {
  UniqueFd fd(env.create_exclusive(path.c_str(), mode));
  if (!fd.valid()) return last_errno_error();
  return fd;
}

Result<void> write_file_exclusive(FileEnv& env, const stdfs::path& path, std::string_view bytes,
                                  mode_t mode) {
  UniqueFd fd = QV_TRY(create_exclusive(env, path, mode));
  MadeFile made(env, path);
  QV_TRY(write_all(env, fd.get(), bytes));
  QV_TRY(sync_fd(env, fd.get()));
  if (int err = fd.close()) return errno_error(err);
  made.keep();
  return {};
}

Result<void> atomic_write_file(FileEnv& env, const stdfs::path& path, std::string_view bytes,
                               mode_t mode) {
  stdfs::path tmp = path;
  tmp += ".tmp";
  return atomic_write_file_via(env, path, tmp, bytes, mode);
}

Result<void> atomic_write_file_via(FileEnv& env, const stdfs::path& path, const stdfs::path& tmp,
                                   std::string_view bytes, mode_t mode) {
  // A temporary left by a crash may carry other permissions; never reuse it.
  if (env.unlink(tmp.c_str()) != 0 && errno != ENOENT) return last_errno_error();
  return write_then_rename(env, path, tmp, bytes, mode);
}

Result<void> atomic_write_file_unique_tmp(FileEnv& env, const stdfs::path& path,
                                          std::string_view bytes, mode_t mode) {
  const stdfs::path tmp = path.parent_path() / ("." + ids::new_uuid_v4() + ".tmp");
  return write_then_rename(env, path, tmp, bytes, mode);
}

Result<void> detail::move_file_by_link(FileEnv& env, const stdfs::path& from,
                                       const stdfs::path& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return last_errno_error();
  if (S_ISDIR(st.st_mode)) return errno_error(EINVAL);  // folders cannot be hard-linked
  if (::link(from.c_str(), to.c_str()) != 0) return last_errno_error();
  if (env.unlink(from.c_str()) != 0) {
    // Leave exactly one name behind, the original one.
    const int err = errno;
    env.unlink(to.c_str());
    return errno_error(err);
  }
  return {};
}

Result<void> rename_no_replace(FileEnv& env, const stdfs::path& from, const stdfs::path& to) {
  if (env.rename_no_replace(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  if (err == EINVAL || err == ENOSYS) return detail::move_file_by_link(env, from, to);
  return errno_error(err);
}

Result<void> copy_file_verified(FileEnv& env, const stdfs::path& from, const stdfs::path& to,
                                const CopyCheck& check) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return last_errno_error();
  const stdfs::path tmp = temporary_beside(to);
  {
    UniqueFd out = QV_TRY(create_exclusive(env, tmp, 0644));
    MadeFile made(env, tmp);
    QV_TRY(copy_fd(env, in.get(), out.get()));
    QV_TRY(sync_fd(env, out.get()));
    if (int err = out.close()) return errno_error(err);
    if (check) QV_TRY(check(tmp));
    made.keep();
  }
  return move_in_new(env, tmp, to);
}

Result<void> copy_file_no_replace(FileEnv& env, const stdfs::path& from, const stdfs::path& to) {
  return copy_file_verified(env, from, to, nullptr);
}

Result<void> write_new_file(FileEnv& env, const stdfs::path& path, std::string_view bytes,
                            mode_t mode) {
  const stdfs::path tmp = temporary_beside(path);
  QV_TRY(write_file_exclusive(env, tmp, bytes, mode));
  return move_in_new(env, tmp, path);
}

Result<void> rename_or_copy_file(FileEnv& env, const stdfs::path& from, const stdfs::path& to) {
  auto moved = rename_no_replace(env, from, to);
  if (moved) return {};
  const auto* io = moved.error().io_error();
  if (!io || io->code != EXDEV) return moved;
  QV_TRY(copy_file_no_replace(env, from, to));
  if (env.unlink(from.c_str()) != 0) {
    const int err = errno;
    env.unlink(to.c_str());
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

ScratchRemoval remove_scratch_folder(const stdfs::path& dir) {
  const auto kind = file_kind_no_follow(dir);
  if (!kind) return ScratchRemoval::Absent;
  std::error_code ec;
  const stdfs::path tmp = stdfs::canonical(stdfs::temp_directory_path(ec), ec);
  const stdfs::path real = ec ? stdfs::path() : stdfs::canonical(dir, ec);
  // Strictly below the temporary folder, not at it.
  const auto [t, r] = std::mismatch(tmp.begin(), tmp.end(), real.begin(), real.end());
  const bool inside =
      !ec && *kind == FileKind::Directory && !tmp.empty() && t == tmp.end() && r != real.end();
  if (!inside) return ScratchRemoval::Kept;
  stdfs::remove_all(real, ec);
  return ScratchRemoval::Removed;
}

Result<void> probe_writable(FileEnv& env, const stdfs::path& dir) {
  const stdfs::path probe = dir / (".quorvelle-write-" + ids::new_uuid_v4());
  QV_TRY(write_file_exclusive(env, probe, "probe", 0600));
  if (env.unlink(probe.c_str()) != 0) return last_errno_error();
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
    const std::size_t n = QV_TRY(read_up_to(fd.get(), buf, sizeof buf));
    if (n == 0) break;
    if (n > max_bytes - out.size()) return errno_error(EFBIG);
    out.append(buf, n);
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
