/*
 * Installs in two phases: the package is first unpacked into a staging folder, then each unpacked
 * file is renamed into its place. Each entry passes the path, link and type checks before
 * write_entry creates it, so one refused entry ends the run before the first rename. The list of
 * relative paths from unpack drives the second phase and is also the result. Once the renames
 * begin there is no rollback: a failure midway leaves the earlier files new and the later ones
 * old.
 */
#include "shell/update_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "support/files.h"
#include "support/unique_fd.h"

namespace qv::shell {

namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

AppError refused(std::string_view name) {
  return AppError::other("更新包含有不允许的条目：" + std::string(name));
}

// `name` as a plain relative path: "." and empty components dropped; nothing for an absolute
// name or one that climbs with "..".
std::optional<fs::path> safe_relative(std::string_view name) {
  // "./bin//app" becomes "bin/app", while "a/../b" is refused although it would stay inside. "./"
  // gives an empty path, which unpack accepts for a folder entry but not for a file.
  if (name.starts_with('/')) return std::nullopt;
  fs::path out;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return out;
}

Result<void> write_entry(archive* a, archive_entry* entry, const fs::path& target,
                         std::string_view name) {
  const mode_t perm = archive_entry_perm(entry) & 0777;  // never set-id or sticky bits
  auto created = files::create_exclusive(files::real_file_env(), target, 0600);
  if (!created) {
    const IoError* io = created.error().io_error();
    // The staging folder starts empty, so a path that is already taken was named earlier in the
    // same archive; that refuses the entry instead of counting as an I/O error.
    if (io != nullptr && (io->code == EEXIST || io->code == EISDIR)) return fail(refused(name));
    return fail(created.error());
  }
  UniqueFd fd = std::move(*created);
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      return fail(AppError::other("更新包无法解压：" + std::string(archive_error_string(a))));
    }
    // Blocks of a sparse entry skip its holes.
    if (::lseek(fd.get(), offset, SEEK_SET) < 0) return fail(AppError::io_errno(errno));
    QV_TRY(files::write_all(files::real_file_env(), fd.get(),
                            std::string_view(static_cast<const char*>(block), size)));
    // Keeps the end of the data written so far: 4,096 bytes at offset 8,192 give 12,288. The size
    // check after the loop needs it to find a hole at the end.
    offset += static_cast<la_int64_t>(size);
  }
  // A sparse entry may end in a hole.
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > offset &&
      ::ftruncate(fd.get(), archive_entry_size(entry)) != 0) {
    return fail(AppError::io_errno(errno));
  }
  // fchmod ignores the umask, so 0755 in the archive stays 0755. The fsync has to come before the
  // later rename, or a crash could leave the new name on content that never reached the disk.
  if (::fchmod(fd.get(), perm) != 0 || ::fsync(fd.get()) != 0) {
    return fail(AppError::io_errno(errno));
  }
  if (int err = fd.close(); err != 0) return fail(AppError::io_errno(err));
  return {};
}

Result<std::vector<fs::path>> unpack(const fs::path& package, const fs::path& staging) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return fail(AppError::other("更新包无法解压：内存不足"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(AppError::other("更新包无法解压：" + std::string(archive_error_string(a.get()))));
  }
  std::vector<fs::path> files;
  archive_entry* entry = nullptr;
  int r;
  // A warning ends this loop just as an error does, and the check below accepts only ARCHIVE_EOF,
  // so a damaged archive fails instead of giving a shorter file list.
  while ((r = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    auto rel = safe_relative(name);
    if (!rel || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
      return fail(refused(name));
    }
    const auto type = archive_entry_filetype(entry);
    std::error_code ec;
    if (type == AE_IFDIR) {
      if (!rel->empty()) fs::create_directories(staging / *rel, ec);
      if (ec) return fail(ec == std::errc::file_exists ? refused(name) : AppError::io(ec));
      continue;
    }
    if (type != AE_IFREG || rel->empty()) return fail(refused(name));
    // An archive may hold a file without an entry for its folder.
    fs::create_directories((staging / *rel).parent_path(), ec);
    if (ec) return fail(ec == std::errc::file_exists ? refused(name) : AppError::io(ec));
    QV_TRY(write_entry(a.get(), entry, staging / *rel, name));
    files.push_back(*rel);
  }
  if (r != ARCHIVE_EOF) {
    return fail(AppError::other("更新包无法解压：" + std::string(archive_error_string(a.get()))));
  }
  return files;
}

}  // namespace

Result<std::vector<fs::path>> install_package(const fs::path& package,
                                              const fs::path& install_dir) {
  std::string pattern = (install_dir / ".quorvelle-update-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` is the real path only after this call.
  if (!::mkdtemp(pattern.data())) return fail(AppError::io_errno(errno));
  const fs::path staging(pattern);
  struct RemoveStaging {
    const fs::path& dir;
    ~RemoveStaging() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_staging{staging};

  auto files = QV_TRY(unpack(package, staging));
  if (files.empty()) return fail(AppError::other("更新包中没有文件"));

  // A set, so that a folder which receives many files is synced once.
  std::set<fs::path> touched_dirs;
  for (const auto& rel : files) {
    const fs::path target = install_dir / rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
    if (::rename((staging / rel).c_str(), target.c_str()) != 0) {
      return fail(AppError::io_errno(errno));
    }
    touched_dirs.insert(target.parent_path());
  }
  // A rename changes the folder, not the file; without this sync a power loss could undo it.
  for (const auto& dir : touched_dirs) QV_TRY(files::sync_folder(files::real_file_env(), dir));
  return files;
}

}  // namespace qv::shell
