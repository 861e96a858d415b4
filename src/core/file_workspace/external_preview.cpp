/*
 * Finds and makes the cached JPEG previews of files outside the library. A file's path text, size
 * and modification time are hashed into a version, and the cache file is "<version>.jpg", so a
 * lookup needs only a stat and no index. Listings and cached_external_preview only look;
 * external_file_preview also creates, writing under a temporary name, checking that the version
 * still holds and then renaming. The colour buckets are read from that preview. Everyone who
 * computes a version must use the same path text, the canonical one, or the cache file is not
 * found.
 */
#include "core/file_workspace/external_preview.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/file_workspace/media_identity.h"
#include "core/file_workspace/moves.h"
#include "media/colors.h"
#include "media/thumbnail.h"
#include "media/video_thumbnail.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffset = 11'644'473'600;

struct FileState {
  std::uint64_t size = 0;
  std::int64_t intervals = 0;
};

// stat follows links, so size and time are those of the target.
Result<FileState> file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(AppError::io_errno(errno));
  return FileState{static_cast<std::uint64_t>(st.st_size), file_time_intervals(st.st_mtim)};
}

// The error_code overload does not throw; a path that is missing or cannot be examined counts as
// not regular.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string path_text(const fs::path& path) { return text::to_valid_utf8_lossy(path.native()); }

// The library thumbnail of an asset stored at `canonical` whose recorded content is that of the
// file now, copied to `temp`. False when there is none to reuse.
Result<bool> copy_library_thumbnail(files::FileEnv& env, db::Database& db,
                                    const fs::path& canonical, const fs::path& temp) {
  std::optional<std::pair<std::string, std::string>> row;
  {
    auto conn = db.lock();
    // The accepted fingerprint comes first, the recorded sha256 only when there is none. The WHERE
    // clause drops rows where both are null or there is no thumbnail, so both columns read below
    // hold text.
    row = QV_TRY(conn.query_optional(
        "SELECT a.thumb_path,COALESCE(e.fingerprint,f.sha256) FROM assets a "
        "LEFT JOIN external_assets e ON e.asset_id=a.id "
        "LEFT JOIN creative_file_fingerprints f ON f.asset_id=a.id "
        "WHERE a.store_path=?1 AND a.thumb_path IS NOT NULL "
        "AND COALESCE(e.fingerprint,f.sha256) IS NOT NULL LIMIT 1",
        [](const db::Statement& s) {
          return std::pair{s.get_text(0), s.get_text(1)};
        },
        path_text(canonical)));
  }
  // Checked before the hash because it is much cheaper than reading the whole media file.
  if (!row || !is_regular(row->first)) return false;
  // A mismatch is no error: false sends make_preview on to decode the file itself. A failure to
  // read the file does pass on.
  if (QV_TRY(fingerprint_file(canonical)) != row->second) return false;
  QV_TRY(files::copy_file_no_replace(env, row->first, temp));
  return true;
}

Result<void> make_preview(files::FileEnv& env, db::Database* db, const fs::path& canonical,
                          const fs::path& temp) {
  if (db && QV_TRY(copy_library_thumbnail(env, *db, canonical, temp))) return {};
  // No desktop thumbnail cache to ask on this platform: the file is decoded or a frame taken.
  if (has_video_extension(canonical)) return media::make_thumbnail(env, canonical, temp);
  return media::decode_for_thumbnail(env, canonical, temp);
}

}  // namespace

fs::path external_previews_dir(const fs::path& library_root) {
  return library_root / "external-previews";
}

std::int64_t file_time_intervals(const struct timespec& mtime) {
  // The offset is added before scaling, so times from 1601 on stay non-negative. One second and
  // 250 ns after 1970 gives (1 + 11644473600) * 10000000 + 2 = 116444736010000002; the remainder
  // below 100 ns is dropped.
  return (static_cast<std::int64_t>(mtime.tv_sec) + kFileTimeEpochOffset) * 10'000'000 +
         static_cast<std::int64_t>(mtime.tv_nsec) / 100;
}

std::string file_version(std::string_view path_text, std::uint64_t size, std::int64_t intervals) {
  // This text decides the cache file's name, so changing even a space in it leaves every existing
  // preview unfound. The doubled braces print as single ones: "/a/b.jpg:10:SystemTime { intervals:
  // 5 }".
  const std::string text =
      fmt::format("{}:{}:SystemTime {{ intervals: {} }}", path_text, size, intervals);
  return digest::sha256_hex(text);
}

void external_preview_paths(const fs::path& library_root, std::vector<FolderEntry>& entries) {
  const fs::path folder = external_previews_dir(library_root);
  for (auto& entry : entries) {
    if (entry.directory) continue;
    // browse_folder has already set the version from its own stat, which saves a second one here;
    // entries from scan_folder_media come without and get theirs now.
    if (!entry.version) {
      auto state = file_state(entry.path);
      if (!state) continue;
      entry.version = file_version(entry.path, state->size, state->intervals);
    }
    const fs::path cache = folder / (*entry.version + ".jpg");
    // Assigned in both cases, so a preview path left from an earlier call is cleared when the
    // cache file is gone.
    entry.preview = is_regular(cache) ? std::optional(path_text(cache)) : std::nullopt;
  }
}

Result<std::optional<fs::path>> cached_external_preview(const fs::path& library_root,
                                                        const fs::path& path) {
  const fs::path canonical = QV_TRY(canonical_media_path(path));
  const auto state = QV_TRY(file_state(canonical));
  const std::string version = file_version(path_text(canonical), state.size, state.intervals);
  fs::path cache = external_previews_dir(library_root) / (version + ".jpg");
  if (!is_regular(cache)) return std::nullopt;
  return cache;
}

Result<fs::path> external_file_preview(files::FileEnv& env, const fs::path& library_root,
                                       const fs::path& file, db::Database* db) {
  const fs::path canonical = QV_TRY(canonical_media_path(file));
  const std::string key = path_text(canonical);
  // State before the preview is made; it fixes the name, and the state read afterwards must give
  // the same version.
  const auto first = QV_TRY(file_state(canonical));
  const std::string version = file_version(key, first.size, first.intervals);
  const fs::path folder = external_previews_dir(library_root);
  QV_TRY(files::create_folders(env, folder));
  const fs::path final_path = folder / (version + ".jpg");
  if (is_regular(final_path)) return final_path;

  // The ULID lets several requests for the same version write side by side without sharing a file.
  // Staying in the same folder keeps the final step a plain rename within one file system.
  const fs::path temp = folder / (version + "-" + ids::new_ulid() + ".jpg");
  // Wrapped in a lambda so that an early return by QV_TRY leaves only the lambda and the unlink
  // below still runs.
  auto made = [&]() -> Result<void> {
    QV_TRY(make_preview(env, db, canonical, temp));
    const auto second = QV_TRY(file_state(canonical));
    // If the file grew from 10 to 20 bytes during decoding, the picture may show either state and
    // must not be stored under the old version's name.
    if (file_version(key, second.size, second.intervals) != version) {
      return fail(other_error("文件正在变化，请刷新后重试缩略图"));
    }
    // Saves the rename when another request has finished first; one that finishes after this check
    // is caught by EEXIST below.
    if (is_regular(final_path)) return {};
    auto moved = files::rename_no_replace(env, temp, final_path);
    // Another request put the same preview in place meanwhile: keep that one.
    if (!moved && !(moved.error().io_error() && moved.error().io_error()->code == EEXIST)) {
      return moved;
    }
    return {};
  }();
  // After a successful rename the temporary name no longer exists and this call fails harmlessly;
  // its result is ignored on purpose of cleanup only.
  env.unlink(temp.c_str());
  if (!made) return fail(std::move(made).error());
  return final_path;
}

Result<std::vector<std::string>> external_file_color_buckets(files::FileEnv& env,
                                                             const fs::path& library_root,
                                                             const fs::path& file) {
  auto preview = QV_TRY(external_file_preview(env, library_root, file));
  auto colors = QV_TRY(media::dominant_colors_of_file(preview));
  std::vector<std::string> keys;
  for (const auto& c : colors) {
    auto bucket = media::nearest_color_bucket(c);
    if (!bucket) continue;
    // Different colours can fall into one bucket, so colours landing in red, blue, red give red,
    // blue. Colours without a bucket are left out.
    if (std::find(keys.begin(), keys.end(), *bucket) == keys.end()) keys.emplace_back(*bucket);
  }
  return keys;
}

}  // namespace qv::core::file_workspace
