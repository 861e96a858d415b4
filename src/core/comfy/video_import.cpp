/*
 * Finds an asset by exact origin path among those whose source is 'comfy-h3', a literal that has
 * to stay equal to kVideoSource.
 */
#include "core/comfy/video_import.h"

namespace qv::core::comfy {

Result<std::optional<std::string>> find_imported_video(db::Database& db,
                                                       std::string_view origin_path) {
  auto conn = db.lock();
  return conn.query_optional(
      "SELECT id FROM assets WHERE origin_path=?1 AND source='comfy-h3' LIMIT 1",
      [](const db::Statement& s) { return s.get_text(0); }, std::string(origin_path));
}

}  // namespace qv::core::comfy
