/*
 * Lists one folder for the file browser and resolves the media file to be opened. browse_folder
 * resolves the folder, reads each name's metadata once, sorts the whole listing and only then cuts
 * the page, so versions are hashed and previews looked up for the page's entries alone. Nothing is
 * kept between calls: each page reads the folder again, and files added or removed in between can
 * shift entries from one page to another.
 */
#include "core/file_workspace/folder_browse.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/file_workspace/media_identity.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// Lets the unique_ptr in list_folder close the stream on every return; it is not called for a null
// pointer.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

fs::path browse_root(const std::optional<std::string>& path) {
  if (path) return fs::path(*path);
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (const char* value = std::getenv(name)) return fs::path(value);
  }
  return fs::path("/");
}

// A listed entry with the sort key it is compared by, made once per entry, and the metadata its
// version is made from once it is on the page.
struct Listed {
  FolderEntry entry;
  std::string lower_name;
  std::uint64_t size = 0;
  std::int64_t intervals = 0;
};

// Full Unicode lower case; names of ASCII only (most of a camera roll) skip the converter.
std::string folded_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // The first non-ASCII byte discards the partly lowered copy and converts the original name as
    // a whole.
    if (static_cast<unsigned char>(c) >= 0x80) return text::to_lower(name);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Must give the same order as compare_folder_entries. The path settles ties such as "A.jpg" and
// "a.jpg", whose lower-case names are equal.
bool listed_before(const Listed& a, const Listed& b) {
  if (a.entry.directory != b.entry.directory) return a.entry.directory;
  if (a.lower_name != b.lower_name) return a.lower_name < b.lower_name;
  return a.entry.path < b.entry.path;
}

Result<std::vector<Listed>> list_folder(const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return fail(AppError::io_errno(errno));
  // Owned by the DIR stream and closed with it, so it must not be closed separately.
  const int dir_fd = ::dirfd(dir.get());
  std::vector<Listed> out;
  while (const dirent* d = ::readdir(dir.get())) {
    const std::string_view raw = d->d_name;
    if (raw.starts_with('.')) continue;  // also "." and ".."
    struct stat st {};
    // Without following, a link is reported as a link and fails both type tests below. A name that
    // vanished since readdir is skipped.
    if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool directory = S_ISDIR(st.st_mode);
    const fs::path path = folder / raw;
    if (!directory &&
        !(S_ISREG(st.st_mode) && (has_image_extension(path) || has_video_extension(path)))) {
      continue;  // links, other files, devices
    }
    FolderEntry entry;
    entry.path = text::to_valid_utf8_lossy(path.native());
    entry.name = text::to_valid_utf8_lossy(raw);
    entry.directory = directory;
    // Must be made before the entry is moved into Listed.
    std::string lower = folded_name(entry.name);
    // A folder's size counts as 0 in its version.
    out.push_back(Listed{std::move(entry), std::move(lower),
                         directory ? 0 : static_cast<std::uint64_t>(st.st_size),
                         file_time_intervals(st.st_mtim)});
  }
  return out;
}

}  // namespace

// Folds both names on every comparison; the sort in browse_folder uses Listed, where each name is
// folded once.
bool compare_folder_entries(const FolderEntry& a, const FolderEntry& b) {
  if (a.directory != b.directory) return a.directory;
  const std::string la = folded_name(a.name);
  const std::string lb = folded_name(b.name);
  if (la != lb) return la < lb;
  return a.path < b.path;
}

Result<BrowseReply> browse_folder(const fs::path& library_root,
                                  const std::optional<std::string>& path, std::uint64_t offset,
                                  bool all) {
  std::error_code ec;
  // With links resolved here and linked entries left out, an entry's path is already canonical, so
  // its version equals the one external_file_preview computes for the same file.
  const fs::path root = fs::canonical(browse_root(path), ec);
  if (ec) return fail(AppError::io(ec));
  auto listed = QV_TRY(list_folder(root));
  std::stable_sort(listed.begin(), listed.end(), listed_before);

  BrowseReply reply;
  reply.path = text::to_valid_utf8_lossy(root.native());
  // "/" has no relative part and gets no parent; "/home" gets "/".
  if (root.has_relative_path()) {
    reply.parent = text::to_valid_utf8_lossy(root.parent_path().native());
  }
  reply.total = static_cast<std::int64_t>(listed.size());
  // Clamping first keeps begin + kBrowsePageSize from overflowing on a huge offset. With 250
  // entries, offset 240 gives the last 10, and offset 300 gives an empty page that still reports a
  // total of 250.
  const std::size_t begin = std::min<std::uint64_t>(offset, listed.size());
  const std::size_t end = all ? listed.size() : std::min(listed.size(), begin + kBrowsePageSize);
  reply.entries.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    auto& item = listed[i];
    item.entry.version = file_version(item.entry.path, item.size, item.intervals);
    reply.entries.push_back(std::move(item.entry));
  }
  external_preview_paths(library_root, reply.entries);
  return reply;
}

Result<fs::path> resolve_media_file(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(AppError::io(ec));
  // The tests look at the resolved target, not the name given: a link "a.jpg" to "notes.txt" is
  // refused, and a link without extension to a picture is accepted.
  if (!fs::is_regular_file(canonical, ec) ||
      !(has_image_extension(canonical) || has_video_extension(canonical))) {
    return fail(other_error("请选择支持的图片或视频"));
  }
  return canonical;
}

}  // namespace qv::core::file_workspace
