#include "core/library/asset_colors.h"

#include <spdlog/spdlog.h>

#include "media/colors.h"
#include "support/log.h"

namespace qv::core::library {

Result<void> replace_asset_colors(db::Database& db, std::string_view asset_id,
                                  const std::vector<std::string>& buckets) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(tx.execute("DELETE FROM asset_colors WHERE asset_id = ?1", asset_id));
  for (const auto& bucket : buckets) {
    QV_TRY(tx.execute("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES (?1, ?2)",
                      asset_id, bucket));
  }
  return tx.commit();
}

void link_asset_colors(db::Database& db, std::string_view asset_id,
                       const std::optional<std::string>& colors_json) {
  if (!colors_json) return;
  const auto buckets = media::color_buckets_from_json(*colors_json);
  if (buckets.empty()) return;
  if (auto done = replace_asset_colors(db, asset_id, buckets); !done) {
    log::logger("core::library")
        ->warn("link_colors {}: {}", asset_id, format_app_error(done.error()));
  }
}

}  // namespace qv::core::library
