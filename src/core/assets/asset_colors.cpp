#include "core/assets/asset_colors.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "db/query_support.h"
#include "media/colors.h"
#include "support/log.h"

namespace qv::core::assets {
namespace {

constexpr const char* kBucketCountsSql =
    "SELECT ac.bucket, COUNT(*) AS cnt FROM asset_colors ac JOIN assets a ON a.id=ac.asset_id "
    "AND a.library_hidden=0 WHERE (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = ac.asset_id AND pa.project_id IS ?1)) GROUP BY ac.bucket HAVING cnt > 0 "
    "ORDER BY cnt DESC LIMIT 12";

// The same counts for the whole library without a probe per colour row: every row of a bucket,
// read from the bucket index, less the rows of assets that are not visible (few, found through
// their partial index). The final grouping, HAVING, ORDER BY and LIMIT run over those few rows
// exactly as in the statement above, so equal counts come out in its order as well. Exact when
// every colour row belongs to an asset, which the schema's colour rules keep so at every write
// (`db::colour_owner_triggers`); a file without them is checked by `kEveryRowOwnedSql` instead.
// Otherwise, or on a file without the index, the statement above runs.
constexpr const char* kOwnerRulesSql =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN ('asset_colors', "
    "'assets') AND sql IN (SELECT value FROM json_each(?1))";
constexpr const char* kEveryRowOwnedSql =
    "SELECT (SELECT COUNT(*) FROM asset_colors) = (SELECT COUNT(*) FROM assets a CROSS JOIN "
    "asset_colors ac ON ac.asset_id = a.id)";
constexpr const char* kLibraryBucketCountsSql =
    "WITH not_visible AS MATERIALIZED (SELECT hc.bucket AS bucket, COUNT(*) AS n FROM assets h "
    "INDEXED BY qv_assets_not_visible CROSS JOIN asset_colors hc ON hc.asset_id = h.id WHERE "
    "h.library_hidden IS NOT 0 GROUP BY hc.bucket), per_bucket AS MATERIALIZED (SELECT ac.bucket "
    "AS bucket, COUNT(*) - coalesce((SELECT nv.n FROM not_visible nv WHERE nv.bucket IS "
    "ac.bucket), 0) AS n FROM asset_colors ac GROUP BY ac.bucket) SELECT pb.bucket, SUM(pb.n) AS "
    "cnt FROM per_bucket pb GROUP BY pb.bucket HAVING cnt > 0 ORDER BY cnt DESC LIMIT 12";

using BucketRows = std::vector<std::pair<std::string, std::int64_t>>;

BucketRows::value_type bucket_row(const db::Statement& s) { return {s.get_text(0), s.get_i64(1)}; }

// No value when the fast form does not apply or cannot run here (an index dropped by hand).
Result<std::optional<BucketRows>> library_bucket_counts(db::DbConn& conn) {
  // The check and the counts see one state of the file.
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  static const auto rules = db::colour_owner_triggers();
  static const std::string rules_json = nlohmann::json(rules).dump();
  const bool ruled = QV_TRY(conn.query_value<std::int64_t>(kOwnerRulesSql, rules_json)) ==
                     static_cast<std::int64_t>(rules.size());
  if (!ruled && !QV_TRY(conn.query_value<bool>(kEveryRowOwnedSql))) return std::nullopt;
  auto rows = conn.query_all(kLibraryBucketCountsSql, bucket_row);
  if (!rows) return std::nullopt;
  QV_TRY(tx.commit());
  return std::move(*rows);
}

Result<BucketRows> read_bucket_counts(db::DbConn& conn,
                                      const std::optional<std::string>& project_id) {
  if (!project_id) {
    if (auto rows = QV_TRY(library_bucket_counts(conn))) return std::move(*rows);
  }
  return conn.query_all(kBucketCountsSql, bucket_row, project_id);
}

}  // namespace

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

Result<std::vector<BucketCount>> color_bucket_counts(db::Database& db,
                                                     const std::optional<std::string>& project_id) {
  BucketRows rows;
  {
    auto conn = db.lock();
    rows = QV_TRY(read_bucket_counts(conn, project_id));
  }
  std::vector<BucketCount> out;
  out.reserve(rows.size());
  for (auto& [key, count] : rows) {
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
  for (const auto& [id, colors] : *rows) {
    // A failing asset is skipped; the rest of the library is still rebuilt.
    (void)replace_asset_colors(db, id, media::color_buckets_from_json(colors));
    report({.done = ++done, .total = total});
  }
  report({.done = total, .total = total, .ended = true});
}

}  // namespace qv::core::assets
