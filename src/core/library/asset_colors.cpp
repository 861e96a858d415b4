/*
 * Derives an asset's colour buckets from its stored colour list, keeps them as rows of
 * `asset_colors` and counts them per bucket. Both the single-asset path and the full rebuild get
 * bucket names from media::color_buckets_from_json and write them through replace_asset_colors.
 * That function takes the database lock itself, so its callers here do not hold it at that moment.
 */
#include "core/library/asset_colors.h"

#include <spdlog/spdlog.h>

#include "media/colors.h"
#include "support/log.h"

namespace qv::core::library {
namespace {

// A NULL ?1 switches the project test off. The join drops hidden assets before counting.
constexpr const char* kBucketCountsSql =
    "SELECT ac.bucket, COUNT(*) AS cnt FROM asset_colors ac JOIN assets a ON a.id=ac.asset_id "
    "AND a.library_hidden=0 WHERE (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = ac.asset_id AND pa.project_id IS ?1)) GROUP BY ac.bucket HAVING cnt > 0 "
    "ORDER BY cnt DESC LIMIT 12";

}  // namespace

Result<void> replace_asset_colors(db::Database& db, std::string_view asset_id,
                                  const std::vector<std::string>& buckets) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // Deleting first removes buckets the asset no longer has; an empty `buckets` therefore leaves it
  // with no rows.
  QV_TRY(tx.execute("DELETE FROM asset_colors WHERE asset_id = ?1", asset_id));
  for (const auto& bucket : buckets) {
    // OR IGNORE skips a row that breaks a uniqueness constraint, where a plain INSERT would fail
    // the whole transaction.
    QV_TRY(tx.execute("INSERT OR IGNORE INTO asset_colors (asset_id, bucket) VALUES (?1, ?2)",
                      asset_id, bucket));
  }
  return tx.commit();
}

void link_asset_colors(db::Database& db, std::string_view asset_id,
                       const std::optional<std::string>& colors_json) {
  if (!colors_json) return;
  const auto buckets = media::color_buckets_from_json(*colors_json);
  // Passing an empty list on would delete the asset's existing rows.
  if (buckets.empty()) return;
  if (auto done = replace_asset_colors(db, asset_id, buckets); !done) {
    log::logger("core::library")
        ->warn("link_colors {}: {}", asset_id, format_app_error(done.error()));
  }
}

Result<std::vector<BucketCount>> color_bucket_counts(db::Database& db,
                                                     const std::optional<std::string>& project_id) {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    auto conn = db.lock();
    rows = QV_TRY(conn.query_all(
        kBucketCountsSql,
        [](const db::Statement& s) {
          return std::pair{s.get_text(0), s.get_i64(1)};
        },
        project_id));
  }
  std::vector<BucketCount> out;
  out.reserve(rows.size());
  for (auto& [key, count] : rows) {
    // Grey stands in for a stored bucket name that media::BUCKETS does not contain.
    std::string hex = "#888888";
    for (const auto& b : media::BUCKETS) {
      if (b.name == key) hex = std::string(b.reference);
    }
    out.push_back({std::move(key), count, std::move(hex)});
  }
  return out;
}

void recompute_asset_colors(db::Database& db,
                            const std::function<void(const ColorRebuildProgress&)>& report) {
  Result<std::vector<std::pair<std::string, std::string>>> rows;
  {
    // The lock ends with this block. The loop below needs that, since replace_asset_colors locks
    // again for each asset.
    auto conn = db.lock();
    rows = conn.query_all("SELECT id, colors FROM assets WHERE colors IS NOT NULL",
                          [](const db::Statement& s) {
                            return std::pair{s.get_text(0), s.get_text(1)};
                          });
  }
  if (!rows) {
    log::logger("core::library")->warn("recompute_colors list: {}", format_app_error(rows.error()));
    // The progress bar waits for "ended"; close it even though nothing was done.
    report({.done = 0, .total = 0, .ended = true});
    return;
  }
  const auto total = static_cast<std::int64_t>(rows->size());
  report({.done = 0, .total = total});
  std::int64_t done = 0;
  // Unlike link_asset_colors, this passes empty bucket lists on, so an asset whose list yields no
  // colour loses its old rows.
  for (const auto& [id, colors] : *rows) {
    // A failing asset is skipped; the rest of the library is still rebuilt.
    (void)replace_asset_colors(db, id, media::color_buckets_from_json(colors));
    report({.done = ++done, .total = total});
  }
  report({.done = total, .total = total, .ended = true});
}

}  // namespace qv::core::library
