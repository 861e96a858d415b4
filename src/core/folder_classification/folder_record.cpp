/*
 * Finds, reads and presents the classification record that applies to a folder. A record lives
 * either in the folder itself or in a copy under a separate base, and folder_storage_root decides
 * between them for the other lookups. open_folder_record climbs from the chosen folder to the
 * nearest record, loads it through the size-limited reader and returns it with the folder it
 * belongs to. Path containment and error text helpers complete the set.
 */
#include "core/folder_classification/folder_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/folder_classification/folder_records.h"
#include "support/files.h"
#include "support/paths_text.h"
#include "support/unique_fd.h"

namespace qv::core::folder_classification {

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr std::string_view kTooLarge = "分类记录超过大小限制";

// With the error code overload a missing or unreadable path counts as no file instead of throwing.
bool is_regular_file_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

fs::path record_folder(const fs::path& storage_root) { return storage_root / ".quorvelle"; }

fs::path record_file(const fs::path& storage_root) {
  return record_folder(storage_root) / "classification.json";
}

// The copy under `base` wins only when its record file exists; otherwise the folder itself is
// returned, even if it has no record either.
fs::path folder_storage_root(const fs::path& folder, const std::optional<fs::path>& base) {
  if (base) {
    fs::path copy = folder_record_path(folder, *base);
    if (is_regular_file_followed(record_file(copy))) return copy;
  }
  return folder;
}

bool has_folder_record(const fs::path& folder, const std::optional<fs::path>& base) {
  return is_regular_file_followed(record_file(folder_storage_root(folder, base)));
}

std::expected<Record, std::string> read_folder_record(const fs::path& storage_root) {
  const fs::path file = record_file(storage_root);
  // Non-blocking, so that a pipe planted under the record's name cannot hang the reader (it
  // reads as empty, so damaged); regular files ignore the flag.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    // No file yet is a normal state and reads as an empty record; other open failures are errors.
    if (err == ENOENT) return Record{};
    return std::unexpected("无法读取文件夹分类记录：" + IoError::from_errno(err).display());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno).display());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) {
    return std::unexpected(std::string(kTooLarge));
  }
  // Bounded at one byte past the cap: a file that grows while it is read cannot pass.
  std::string bytes;
  // The spare byte lets an unchanged file reach its end without growing the buffer: 100 bytes are
  // read into 101, and the next read, of one byte, returns 0.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (true) {
    if (have == bytes.size()) {
      if (have > kMaxRecordBytes) break;
      // A full buffer of 101 bytes grows to 65,738, or to the cap plus one if that is smaller. The
      // buffer never exceeds that limit, so a full one with `have` within the cap always has room
      // to grow.
      bytes.resize(std::min<std::size_t>(kMaxRecordBytes + 1, bytes.size() * 2 + 65536));
    }
    auto got = files::read_up_to(fd.get(), bytes.data() + have, bytes.size() - have);
    if (!got) return std::unexpected(io_text(got.error()));
    if (*got == 0) break;
    have += *got;
  }
  if (have > kMaxRecordBytes) return std::unexpected(std::string(kTooLarge));
  bytes.resize(have);
  return parse_folder_record(bytes);
}

std::expected<FolderRecordView, std::string> open_folder_record(
    const fs::path& path, const std::optional<fs::path>& base) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec).display());
  if (!fs::is_directory(canonical, ec)) return std::unexpected(std::string("请选择文件夹"));
  // Climbs one parent at a time: /a/b/c, then /a/b, /a and /.
  for (fs::path a = canonical;; a = a.parent_path()) {
    if (has_folder_record(a, base)) {
      const fs::path storage = folder_storage_root(a, base);
      // A record that exists but cannot be read or parsed ends the search with its error; treating
      // it as absent would let a higher record, or an empty one, take its place.
      auto record = read_folder_record(storage);
      if (!record) return std::unexpected(std::move(record).error());
      // Only the nearest record counts: a non-recursive one above hides everything higher up.
      if (a == canonical || record->recursive) {
        return FolderRecordView{text::path_text(a), std::move(*record),
                                storage == a ? "folder" : "local"};
      }
      break;
    }
    // The filesystem root is its own parent, so without this test the climb would not end.
    if (a == a.parent_path() || a.parent_path().empty()) break;
  }
  // With no applicable record the view names the chosen folder itself, with an empty record.
  return FolderRecordView{text::path_text(canonical), Record{}, "folder"};
}

ordered_json folder_record_view_json(const FolderRecordView& view) {
  ordered_json o = ordered_json::object();
  o["root"] = view.root;
  o["record"] = folder_record_json(view.record);
  o["storage"] = view.storage;
  return o;
}

// Compares whole path components, so /a/bc is not inside /a/b, while a folder is inside itself.
// The test is purely textual: links and ".." are not resolved, so both paths should be in the same
// canonical form.
bool path_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // A trailing separator of the folder reads as an empty last name.
    if (f->empty() && std::next(f) == folder.end()) return true;
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string io_text(const AppError& error) {
  if (const IoError* io = error.io_error()) return io->display();
  return format_app_error(error);
}

}  // namespace qv::core::folder_classification
