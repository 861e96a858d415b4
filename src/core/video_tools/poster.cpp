/*
 * Finds or creates the still picture of a video in the library and records its path in the asset's
 * row. An empty result means there is no poster to give: not a video, no matching row, or a row
 * that changed meanwhile. Failures of the database or of thumbnail making go back to the caller as
 * errors.
 */
#include "core/video_tools/poster.h"

#include <algorithm>

#include "db/database.h"
#include "media/probe.h"
#include "media/thumbnail.h"
#include "media/video_thumbnail.h"
#include "support/file_env.h"
#include "support/unicode.h"

namespace qv::core::video_tools {
namespace fs = std::filesystem;

namespace {
bool is_regular(const fs::path& p) {
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}
}  // namespace

Result<std::optional<std::string>> make_video_poster(const assets::LibraryPaths& paths,
                                                     db::Database& db,
                                                     const std::string& source_path) {
  std::string ext = fs::path(source_path).extension().string();
  // extension() keeps the dot: "clip.MP4" gives ".MP4", which ends up as "mp4".
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!media::is_video_extension(ext)) return std::optional<std::string>();
  struct Row {
    std::string id;
    std::optional<std::string> thumb;
  };
  std::optional<Row> row;
  {
    // Scoped so that the connection is released before the thumbnail work below.
    auto conn = db.lock();
    row = QV_TRY(conn.query_optional(
        "SELECT id, thumb_path FROM assets WHERE store_path = ?1 LIMIT 1",
        [](const db::Statement& s) {
          return Row{s.get_text(0), s.get_opt_text(1)};
        },
        source_path));
  }
  if (!row) return std::optional<std::string>();
  // A recorded path counts only while its file exists; otherwise the standard one is used.
  if (row->thumb && !row->thumb->empty() && is_regular(*row->thumb)) return row->thumb;
  const fs::path standard = media::thumbnail_path_for_id(paths.thumbnails_dir, row->id);
  // A picture already there is reused, and just the row is updated.
  if (!is_regular(standard)) {
    QV_TRY(media::make_thumbnail(files::real_file_env(), source_path, standard));
  }
  std::int64_t changed = 0;
  {
    auto conn = db.lock();
    changed =
        QV_TRY(conn.execute("UPDATE assets SET thumb_path = ?1 WHERE id = ?2 AND store_path = ?3",
                            standard.string(), row->id, source_path));
  }
  // Zero rows means the asset was deleted or its path changed while the database was unlocked.
  if (changed != 1) return std::optional<std::string>();
  return std::optional<std::string>(standard.string());
}

}  // namespace qv::core::video_tools
