/*
 * Unpacks tar (plain or gzip) and zip archives through libarchive, either whole into a folder or
 * one member into a given file. Entry names pass through inside_path before use; the whole-archive
 * route also checks link targets and rewrites paths to lie below the destination before libarchive
 * creates anything. Both routes read entries in archive order, ask the stop callback between
 * entries and between blocks, and report the first failure as an UnpackError. An empty stop
 * callback means the work is not interruptible.
 */
#include "platform/archive_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Call this with the handle whose call failed, since libarchive keeps the error text per handle;
// that text can be null, hence the fixed fallback.
std::unexpected<UnpackError> archive_failure(archive* a) {
  const char* text = archive_error_string(a);
  return std::unexpected(UnpackError{UnpackFailure::kArchive, text ? text : "archive read failed"});
}

std::unexpected<UnpackError> outward(const char* path) {
  return std::unexpected(UnpackError{UnpackFailure::kOutward, path ? path : ""});
}

std::unexpected<UnpackError> stopped() {
  return std::unexpected(UnpackError{UnpackFailure::kStopped, {}});
}

// The entry's path as a relative path with no step out of the folder, or nothing.
std::optional<fs::path> inside_path(const char* raw) {
  if (!raw || !*raw) return std::nullopt;
  const fs::path p(raw);
  if (p.is_absolute()) return std::nullopt;
  fs::path clean;
  for (const auto& part : p) {
    // Any ".." is refused outright, even one that would stay inside such as "a/../b"; "./a//b/" is
    // cleaned to "a/b".
    if (part == "..") return std::nullopt;
    if (part == "." || part.empty()) continue;
    clean /= part;
  }
  if (clean.empty()) return std::nullopt;
  return clean;
}

// True when a link at `entry` (relative) with target `target` stays below the folder.
bool link_stays_inside(const fs::path& entry, const char* target) {
  if (!target || !*target) return false;
  const fs::path t(target);
  if (t.is_absolute()) return false;
  // Depth counts the folders between the root and the link. For "a/b/link" it starts at 2, so
  // "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1 and is refused.
  int depth = 0;
  for (const auto& part : entry.parent_path()) {
    if (!part.empty() && part != ".") ++depth;
  }
  for (const auto& part : t) {
    if (part == "..") {
      // Tested at each step, not at the end: a target that climbs out and then descends again
      // would otherwise finish with a harmless count.
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

std::expected<void, UnpackError> copy_data(archive* in, archive* out,
                                           const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) return stopped();
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return archive_failure(in);
    // The block belongs to the reader and lasts only until its next read, so it is written at
    // once. Passing the offset on keeps the gaps of sparse files in place.
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return archive_failure(out);
    }
  }
}

}  // namespace

// Entries are written as they are read, so a stop or failure part way leaves the earlier ones in
// `into`.
std::expected<void, UnpackError> unpack_archive(const fs::path& archive_path, const fs::path& into,
                                                const std::function<bool()>& stop) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(UnpackError{UnpackFailure::kArchive, "out of memory"});
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  // Paths are checked here and made absolute below `into`; libarchive still refuses ".." and
  // writing through links an earlier entry made.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return archive_failure(in.get());
  }
  archive_entry* entry = nullptr;
  int r;
  for (;;) {
    if (stop && stop()) return stopped();
    r = archive_read_next_header(in.get(), &entry);
    if (r != ARCHIVE_OK) break;
    // `raw` points into the entry, so the errors that quote it must be returned before the entry's
    // path is replaced further down.
    const char* raw = archive_entry_pathname(entry);
    const auto rel = inside_path(raw);
    if (!rel) return outward(raw);
    if (const char* hard = archive_entry_hardlink(entry)) {
      // A hard link names its target from the archive's root, not from the link's own folder, so
      // it gets the same check and the same move below `into` as an entry path. Symbolic links
      // resolve from their own folder and are judged by depth instead; their text is left
      // unchanged.
      const auto target = inside_path(hard);
      if (!target) return outward(raw);
      archive_entry_set_hardlink(entry, (into / *target).c_str());
    }
    if (archive_entry_filetype(entry) == AE_IFLNK &&
        !link_stays_inside(*rel, archive_entry_symlink(entry))) {
      return outward(raw);
    }
    // Never set-id or sticky bits from a download.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (into / *rel).c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return archive_failure(out.get());
    // Zip entries written as a stream announce no size: read until the data ends.
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get(), stop); !copied) return copied;
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return archive_failure(out.get());
  }
  // The loop ends on any result other than ARCHIVE_OK, and only the end of the archive counts as
  // success.
  if (r != ARCHIVE_EOF) return archive_failure(in.get());
  // Folder times and modes are applied here, after every file.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_failure(out.get());
  return {};
}

std::expected<void, UnpackError> unpack_member(const fs::path& archive_path,
                                               std::string_view member, const fs::path& target,
                                               const std::function<bool()>& stop) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  if (!in) return std::unexpected(UnpackError{UnpackFailure::kArchive, "out of memory"});
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_zip(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return archive_failure(in.get());
  }
  // Cleaning the wanted name the same way as the entry names lets "./bin/tool" match "bin/tool". A
  // name that cannot be cleaned matches nothing and ends as kMissing.
  const auto wanted = inside_path(std::string(member).c_str());
  archive_entry* entry = nullptr;
  int r;
  for (;;) {
    if (stop && stop()) return stopped();
    r = archive_read_next_header(in.get(), &entry);
    if (r != ARCHIVE_OK) break;
    const auto rel = inside_path(archive_entry_pathname(entry));
    // Folders and links of the wanted name are passed over; the first regular file that matches is
    // the one extracted.
    if (!wanted || !rel || *rel != *wanted || archive_entry_filetype(entry) != AE_IFREG) continue;
    // Opened only after a match, so a missing member leaves an existing target untouched. The
    // archive's own mode is not applied.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      return std::unexpected(UnpackError{UnpackFailure::kArchive, std::strerror(errno)});
    }
    // Starts out as success. Once the file is open, failures are stored here instead of returned,
    // so that the descriptor is closed on every path.
    std::expected<void, UnpackError> result;
    char buf[64 * 1024];
    for (;;) {
      if (stop && stop()) {
        result = stopped();
        break;
      }
      const la_ssize_t n = archive_read_data(in.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        result = archive_failure(in.get());
        break;
      }
      const char* p = buf;
      std::size_t left = static_cast<std::size_t>(n);
      // One write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
      // starts at the remaining 25536. An interrupted write is simply repeated.
      while (left > 0) {
        const ssize_t w = ::write(fd, p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          result = std::unexpected(UnpackError{UnpackFailure::kArchive, std::strerror(errno)});
          break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
      // The break above leaves only the write loop; this one ends the reading too.
      if (!result) break;
    }
    // Flushed to disk only after a complete copy, so success also means that fsync succeeded, and
    // an earlier error is not overwritten.
    if (result && ::fsync(fd) != 0) {
      result = std::unexpected(UnpackError{UnpackFailure::kArchive, std::strerror(errno)});
    }
    ::close(fd);
    return result;
  }
  if (r != ARCHIVE_EOF) return archive_failure(in.get());
  return std::unexpected(
      UnpackError{UnpackFailure::kMissing, std::string(member) + ": Not found in archive"});
}

}  // namespace qv::platform
