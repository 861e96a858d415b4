// Preview pictures of files outside the library: a JPEG of at most 480 pixels a side, kept in
// "external-previews" under the library root and named by the file's version text, so a file
// whose path, size or modification time changes simply gets a new preview. Cache files are never
// removed here.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "support/app_error.h"
#include "support/file_env.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

// One file or folder of a listing reply.
struct FolderEntry {
  std::string path;  // full path text (invalid UTF-8 replaced)
  std::string name;  // last component, replaced the same way
  bool directory = false;
  std::optional<std::string> version;  // file_version of the item; none when not computed
  std::optional<std::string> preview;  // path of the cached preview; none for folders
  friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
  static constexpr auto json_record = json::record(
      {.name = "FolderEntry"}, json::field("path", &FolderEntry::path),
      json::field("name", &FolderEntry::name), json::field("directory", &FolderEntry::directory),
      json::field("version", &FolderEntry::version), json::field("preview", &FolderEntry::preview));
};

// The folder of cached previews under a library root.
std::filesystem::path external_previews_dir(const std::filesystem::path& library_root);

// A modification time as the count of 100-ns intervals since 1601-01-01 UTC (the file-time
// value the version text carries, so versions match across the platforms the library moves on).
std::int64_t file_time_intervals(const struct timespec& mtime);

// Lowercase hex SHA-256 of "<path>:<size>:SystemTime { intervals: <N> }". Cannot fail.
std::string file_version(std::string_view path_text, std::uint64_t size, std::int64_t intervals);

// Fills `version` (when missing, from the file's metadata) and `preview` (the cache file when it
// exists, else none) of every file entry; folders and entries whose file cannot be examined are
// left as they are. Never fails; creates nothing.
void external_preview_paths(const std::filesystem::path& library_root,
                            std::vector<FolderEntry>& entries);

// The cache file of the current state of the media file `path`, or none while there is none.
// Errors: those of canonical_media_path, Io when its metadata cannot be read. Creates nothing.
Result<std::optional<std::filesystem::path>> cached_external_preview(
    const std::filesystem::path& library_root, const std::filesystem::path& path);

// The cache file of the current state of the media file `file`, made when missing: with `db`, a
// library thumbnail of the same content (by the accepted or last recorded fingerprint) is copied;
// otherwise a video's first frame or the decoded picture is written. The preview is made under a
// temporary name, which is always removed; when the file changed meanwhile nothing is kept and
// the error is "文件正在变化，请刷新后重试缩略图". A cache file that another request made meanwhile
// is kept. Files go through `env`. Errors: those of canonical_media_path, Io for metadata,
// folders, copies and the rename, Db for the thumbnail lookup, and those of the thumbnail makers.
// The database lock, when given, is held for the lookup only. Blocking.
Result<std::filesystem::path> external_file_preview(files::FileEnv& env,
                                                    const std::filesystem::path& library_root,
                                                    const std::filesystem::path& file,
                                                    db::Database* db = nullptr);

// The colour buckets of a file outside the library, read from its preview (made when missing):
// each bucket once, in the order of the preview's dominant colours. Errors as for the preview,
// and Media when its colours cannot be read.
Result<std::vector<std::string>> external_file_color_buckets(
    files::FileEnv& env, const std::filesystem::path& library_root,
    const std::filesystem::path& file);

}  // namespace qv::core::file_workspace
