/*
 * Writes an asset's source label and address to its row in one UPDATE, then makes the caller's
 * Asset match.
 */
#include "core/assets/asset_source.h"

#include <string>

#include "support/paths_text.h"

namespace qv::core::assets {

Result<void> record_asset_source(db::Database& db, Asset& asset, const std::filesystem::path& path,
                                 std::string_view source_url, std::string_view source) {
  // A new row has path_text(path) as its origin; a matched stored copy usually carries another,
  // which is left alone.
  const bool fresh = asset.origin_path && *asset.origin_path == text::path_text(path);
  {
    auto conn = db.lock();
    if (fresh) {
      QV_TRY(
          conn.execute("UPDATE assets SET source=?1, source_url=?2, origin_path=NULL WHERE id=?3",
                       source, source_url, asset.id));
    } else {
      QV_TRY(conn.execute("UPDATE assets SET source=?1, source_url=?2 WHERE id=?3", source,
                          source_url, asset.id));
    }
  }
  // Reached only after the UPDATE succeeded, so a failed one leaves `asset` unchanged.
  if (fresh) asset.origin_path.reset();
  asset.source = std::string(source);
  asset.source_url = std::string(source_url);
  return {};
}

}  // namespace qv::core::assets
