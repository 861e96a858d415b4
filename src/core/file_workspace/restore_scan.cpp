/*
 * Walks a folder, and its subfolders on request, reads the side records found in ".quorvelle"
 * folders and finds the media file each one describes. Each folder's media are listed first and
 * handed to a matcher that compares content digests; a record then ends as an accepted entry or as
 * a refusal with its reason. Trouble with one record becomes a refusal and the walk goes on, while
 * an exceeded limit or an unreadable folder fails the whole scan. The results are sorted at the
 * end, because the restore token depends on their order.
 */
#include "core/file_workspace/restore_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <variant>

#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"
#include "support/files.h"
#include "support/paths_text.h"
#include "support/unicode.h"
#include "support/unique_fd.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLinkedRecords = "资料目录是外部链接，已跳过";
constexpr const char* kTooManyFolders = "子文件夹过多，请缩小恢复范围";
constexpr const char* kTooManyMedia = "当前文件夹超过一万项媒体，请分目录恢复";
constexpr const char* kTooManyEntries = "资料超过一千项，请缩小恢复范围";
constexpr const char* kNoMatch = "没有找到内容一致的图片或视频";
constexpr const char* kSeveralCopies = "存在多个相同副本，无法确定原文件";

// File names in ".quorvelle" folders that belong to other records (classification, projects).
constexpr std::array<std::string_view, 3> kReservedNames = {"classification.json", "project.json",
                                                            "source.json"};

// Whether the components of `prefix` are a leading run of the components of `path`.
bool leads_components(const fs::path& path, const fs::path& prefix) {
  // Compares whole components: /a/b leads /a/b/c but not /a/bc, which a plain text prefix test
  // would accept.
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

struct DirEntry {
  fs::path path;
  fs::file_type type;  // of the entry itself, links not followed
};

// The entries of `dir` in listing order, each with its own type. Any failure is the Io error.
Result<std::vector<DirEntry>> list_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(AppError::io(ec));
  std::vector<DirEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) return fail(AppError::io(ec));
    out.push_back(DirEntry{it->path(), status.type()});
  }
  // A failed increment sets ec and turns the iterator into the end, so the loop simply stops.
  // Without this check a broken listing would pass for a complete one.
  if (ec) return fail(AppError::io(ec));
  return out;
}

// At most kMaxRecordFileBytes + 1 bytes of the file: enough to tell that it is too long.
Result<std::string> read_record_file(const fs::path& path) {
  // Non-blocking: a FIFO put in place of the file after the listing must not stall the scan.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(AppError::io_errno(errno));
  std::string bytes;
  const std::size_t cap = kMaxRecordFileBytes + 1;
  std::array<char, 64 * 1024> buf;
  while (bytes.size() < cap) {
    // Never asks for more than the cap leaves. With full reads of 65,536 bytes, 256 of them give
    // 16,777,216, and the last request is for a single byte.
    const std::size_t want = std::min(buf.size(), cap - bytes.size());
    const std::size_t n = QV_TRY(files::read_up_to(fd.get(), buf.data(), want));
    if (n == 0) break;
    bytes.append(buf.data(), n);
  }
  return bytes;
}

// The walk's state for one folder that has a record folder: its media files and the digests
// taken so far, so that each file is read at most once whatever the number of records.
class FolderMedia {
 public:
  explicit FolderMedia(std::vector<fs::path> files) : files_(std::move(files)) {}

  // The media file the record describes, or the refusal text.
  std::variant<fs::path, std::string> match(const fs::path& folder, const Record& record) {
    const fs::path expected = folder / record.file;
    // The file must be in the listing, so a link or a file that is not media is not accepted even
    // if the record names it.
    const auto named = std::find(files_.begin(), files_.end(), expected);
    if (named != files_.end()) {
      auto agrees = agrees_with(*named, record.sha256);
      if (!agrees) return format_app_error(agrees.error());
      // The named file wins when its content agrees, even if identical copies lie beside it; the
      // copies matter only when the name fails.
      if (*agrees) return *named;
    }
    // The named file is absent or has other content, so the media may have been renamed: look for
    // the digest among the remaining files. The loop does not stop at the first hit, since a
    // second one makes the answer ambiguous.
    std::vector<fs::path> found;
    for (const auto& file : files_) {
      if (file == expected) continue;
      auto agrees = agrees_with(file, record.sha256);
      // One unreadable candidate refuses the record, because a single match could then no longer
      // be shown to be the only one.
      if (!agrees) return format_app_error(agrees.error());
      if (*agrees) found.push_back(file);
    }
    if (found.empty()) return std::string(kNoMatch);
    if (found.size() > 1) return std::string(kSeveralCopies);
    return found.front();
  }

 private:
  Result<bool> agrees_with(const fs::path& file, const std::string& sha) {
    auto it = digests_.find(file);
    if (it == digests_.end()) {
      // A failed hash returns before anything is stored, so the next record tries that file again.
      it = digests_.emplace(file, QV_TRY(fingerprint_file(file))).first;
    }
    return it->second == sha;
  }

  std::vector<fs::path> files_;
  std::map<fs::path, std::string> digests_;
};

RestoreItem refusal(std::string record_path, std::string file, std::string message) {
  return RestoreItem{.record_path = std::move(record_path),
                     .file = std::move(file),
                     .asset_id = std::nullopt,
                     .action = "blocked",
                     .message = std::move(message)};
}

// The state of one scan. Call run first and take only after it succeeds; take moves the results
// out, so it serves once.
class Walk {
 public:
  explicit Walk(bool recursive) : recursive_(recursive) {}

  Result<void> run(const fs::path& root) {
    std::vector<fs::path> stack{root};
    std::size_t examined = 0;
    while (!stack.empty()) {
      const fs::path folder = std::move(stack.back());
      stack.pop_back();
      // Tested before the folder is examined: exactly kMaxRestoreFolders folders pass and the next
      // one fails the scan.
      if (examined >= kMaxRestoreFolders) return fail(other_error(kTooManyFolders));
      if (recursive_) {
        for (auto& entry : QV_TRY(list_folder(folder))) {
          // A link to a folder has the type of a link here, so it is not entered and cannot lead
          // the walk in a circle. The dot test below also keeps the walk out of ".quorvelle"
          // itself.
          if (entry.type != fs::file_type::directory) continue;
          if (text::path_text(entry.path.filename()).starts_with('.')) continue;
          stack.push_back(std::move(entry.path));
        }
      }
      QV_TRY(examine(folder));
      ++examined;
    }
    return {};
  }

  RestoreScan take() {
    // Directory listings come in no fixed order. Sorting by record path gives the preview and the
    // restore the same sequence, and so the same token for unchanged files.
    const auto by_path = [](const auto& a, const auto& b) { return a.record_path < b.record_path; };
    std::stable_sort(scan_.records.begin(), scan_.records.end(), by_path);
    std::stable_sort(scan_.refusals.begin(), scan_.refusals.end(), by_path);
    return std::move(scan_);
  }

 private:
  Result<void> examine(const fs::path& folder) {
    const fs::path records = folder / ".quorvelle";
    struct stat st;
    // No record folder, or none that can be reached: nothing to read here.
    if (::stat(records.c_str(), &st) != 0) return {};
    // The call above followed links; this one looks at the entry itself, so that a linked record
    // folder can be told apart and refused.
    if (::lstat(records.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) {
      scan_.refusals.push_back(
          refusal(text::path_text(records), text::path_text(folder), kLinkedRecords));
      return {};
    }
    const fs::path real = fs::canonical(records, ec);
    if (ec) return fail(AppError::io(ec));
    // The walk starts at a canonical path and enters no links, so a record folder that resolves
    // outside its parent was reached through a link and is skipped like one.
    if (!leads_components(real, folder)) {
      scan_.refusals.push_back(
          refusal(text::path_text(records), text::path_text(folder), kLinkedRecords));
      return {};
    }

    std::vector<fs::path> media;
    for (auto& entry : QV_TRY(list_folder(folder))) {
      // Only plain files: hashing a FIFO or a device named like a picture would never end.
      if (entry.type != fs::file_type::regular) continue;
      if (has_image_extension(entry.path) || has_video_extension(entry.path)) {
        media.push_back(std::move(entry.path));
      }
    }
    if (media.size() > kMaxRestoreMediaPerFolder) return fail(other_error(kTooManyMedia));
    FolderMedia folder_media(std::move(media));

    for (const auto& entry : QV_TRY(list_folder(records))) {
      if (entry.type != fs::file_type::regular) continue;
      // The comparison is exact: "a.json" is read, "a.JSON" is not.
      if (entry.path.extension().native() != ".json") continue;
      const std::string name = entry.path.filename().native();
      if (std::find(kReservedNames.begin(), kReservedNames.end(), name) != kReservedNames.end()) {
        continue;
      }
      QV_TRY(read_record(folder, entry.path, folder_media));
    }
    return {};
  }

  Result<void> read_record(const fs::path& folder, const fs::path& file, FolderMedia& media) {
    // Accepted and refused records count together. The test comes before the record is read, so
    // the limit itself can be reached, and one record more fails the scan.
    if (scan_.records.size() + scan_.refusals.size() >= kMaxRestoreEntries) {
      return fail(other_error(kTooManyEntries));
    }
    const std::string record_path = text::path_text(file);
    const auto refuse = [&](std::string message) {
      scan_.refusals.push_back(
          refusal(record_path, text::path_text(file.filename()), std::move(message)));
      // Returns success, so that a refused record does not end the walk.
      return Result<void>{};
    };
    auto bytes = read_record_file(file);
    if (!bytes) return refuse(format_app_error(bytes.error()));
    auto checked = check_record_bytes(*bytes);
    if (!checked.record) return refuse(std::move(checked.refusal));

    auto matched = media.match(folder, *checked.record);
    if (auto* message = std::get_if<std::string>(&matched)) return refuse(std::move(*message));
    std::error_code ec;
    fs::path media_path = fs::canonical(std::get<fs::path>(matched), ec);
    if (ec) return refuse(format_app_error(AppError::io(ec)));
    scan_.records.push_back(ScannedRecord{.record = std::move(*checked.record),
                                          .media_path = std::move(media_path),
                                          .record_digest = sha256_hex(*bytes),
                                          .record_path = record_path});
    return {};
  }

  bool recursive_;
  RestoreScan scan_;
};

}  // namespace

Result<RestoreScan> scan_restore_folder(const fs::path& root, bool recursive) {
  std::error_code ec;
  // Resolving the root first means that two spellings of the same folder give the same paths, and
  // so the same token.
  const fs::path folder = fs::canonical(root, ec);
  if (ec) return fail(AppError::io(ec));
  if (!fs::is_directory(folder, ec)) return fail(other_error("请选择文件夹"));
  Walk walk(recursive);
  QV_TRY(walk.run(folder));
  return walk.take();
}

}  // namespace qv::core::file_workspace
