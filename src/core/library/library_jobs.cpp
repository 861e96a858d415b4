/*
 * Runs the database work behind captioned listings, analysis deletion and colour buckets, and
 * thins lists to one asset per generation session. Functions that take a Database lock it
 * themselves, and release it before calling anything that locks again. The captioned listing reads
 * assets and annotations in two queries and joins them in memory; the session collapse touches no
 * database.
 */
#include "core/library/library_jobs.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "core/library/asset_colors.h"
#include "core/library/asset_lookups.h"
#include "core/library/asset_queries.h"
#include "core/library/caption.h"
#include "db/row_read.h"
#include "media/colors.h"
#include "support/log.h"

namespace qv::core::library {
namespace {

// merge_annotation compares section titles with this exact text to see whether an annotation is
// already there.
constexpr std::string_view kAnnotationTitle = "标注";

// EXISTS yields one row per asset however many captions or annotations it has; a join would repeat
// the asset. A NULL ?1 turns the project test off.
constexpr auto kCaptionedAssetsSql =
    "SELECT " + kAssetCaptionColumns +
    " FROM assets WHERE EXISTS (SELECT 1 FROM analyses WHERE asset_id = assets.id AND kind IN "
    "('caption', 'annotation')) AND (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = assets.id AND pa.project_id IS ?1)) ORDER BY created_at DESC";

// The ascending order is required, because the reading loop lets later rows overwrite earlier
// ones; rowid settles equal times. Rows of assets outside the listing are read too and simply
// never looked up.
constexpr const char* kAnnotationsSql =
    "SELECT asset_id, id, payload FROM analyses WHERE kind = 'annotation' ORDER BY created_at "
    "ASC, rowid ASC";

// Counts captions alone, so an asset with just an annotation is left out. Without ORDER BY the
// order of the ids is unspecified.
constexpr const char* kCaptionedIdsSql =
    "SELECT assets.id FROM assets WHERE EXISTS (SELECT 1 FROM analyses WHERE asset_id = "
    "assets.id AND kind = 'caption') AND (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa "
    "WHERE pa.asset_id = assets.id AND pa.project_id IS ?1))";

// An asset is counted once for each of its bucket rows, so the counts can add up to more than the
// number of assets.
constexpr const char* kBucketCountsSql =
    "SELECT ac.bucket, COUNT(*) AS cnt FROM asset_colors ac JOIN assets a ON a.id=ac.asset_id "
    "AND a.library_hidden=0 WHERE (?1 IS NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id = ac.asset_id AND pa.project_id IS ?1)) GROUP BY ac.bucket HAVING cnt > 0 "
    "ORDER BY cnt DESC LIMIT 12";

// Keeps the input order. Sessions A, none, A, B leave A, none, B: the second A is dropped because
// inserting it into `seen` reports it as present.
template <class T, class SessionOf>
std::vector<T> collapse(std::vector<T> items, SessionOf session_of) {
  std::unordered_set<std::string> seen;
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& item : items) {
    // Refers into `item`, so it has to be used before the item is moved away below.
    const auto& session = session_of(item);
    if (session && !seen.insert(*session).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

// Creates the section list if the item has none, otherwise appends at the end. A section already
// titled as an annotation wins, and the new one is discarded.
void merge_annotation(AssetWithCaption& item, CaptionSection section) {
  if (!item.sections) {
    item.sections = std::vector<CaptionSection>{std::move(section)};
    return;
  }
  for (const auto& s : *item.sections) {
    if (s.title == kAnnotationTitle) return;
  }
  item.sections->push_back(std::move(section));
}

}  // namespace

std::vector<Asset> collapse_generation_sessions(std::vector<Asset> assets) {
  // The reference return type avoids copying the optional string for every asset; a plain lambda
  // would return it by value.
  return collapse(
      std::move(assets), [](const Asset& a) -> const auto& { return a.generation_session_id; });
}

std::vector<AssetWithCaption> collapse_generation_sessions(std::vector<AssetWithCaption> items) {
  return collapse(
      std::move(items),
      [](const AssetWithCaption& a) -> const auto& { return a.asset.generation_session_id; });
}

Result<std::vector<AssetWithCaption>> list_assets_with_captions(
    db::Database& db, const std::optional<std::string>& project_id) {
  // Held to the end, so no other user of the lock can change the tables between the two queries.
  auto conn = db.lock();
  auto items = QV_TRY(db::query_rows(conn, kCaptionedAssetsSql, map_asset_caption_row, project_id));
  // The last row per asset is its newest annotation.
  std::unordered_map<std::string, std::pair<std::string, std::string>> newest;
  {
    auto st = QV_TRY(conn.prepare_cached(kAnnotationsSql));
    while (QV_TRY(st.step())) {
      auto asset_id = QV_TRY(db::read_text(st, 0));
      auto id = QV_TRY(db::read_text(st, 1));
      auto payload = QV_TRY(db::read_opt_text(st, 2));
      // insert_or_assign replaces the older annotation, where emplace would keep the first. A NULL
      // payload is stored as empty text.
      newest.insert_or_assign(std::move(asset_id),
                              std::pair{std::move(id), payload.value_or(std::string())});
    }
  }
  for (auto& item : items) {
    auto it = newest.find(item.asset.id);
    if (it == newest.end()) continue;
    // For analysis a7 the second argument is "anno:a7". When no section comes back, the item stays
    // as it was.
    if (auto section = annotation_shapes_text(it->second.second, "anno:" + it->second.first)) {
      merge_annotation(item, std::move(*section));
    }
  }
  return items;
}

Result<std::vector<std::string>> captioned_asset_ids(db::Database& db,
                                                     const std::optional<std::string>& project_id) {
  auto conn = db.lock();
  return conn.query_all(
      kCaptionedIdsSql, [](const db::Statement& s) { return s.get_text(0); }, project_id);
}

Result<void> delete_analysis_blocking(db::Database& db, std::string_view analysis_id) {
  auto conn = db.lock();
  // An id that matches no row deletes nothing and still succeeds.
  QV_TRY(conn.execute("DELETE FROM analyses WHERE id = ?1", analysis_id));
  return {};
}

Result<std::optional<AssetWithCaption>> get_prompted_asset_blocking(db::Database& db,
                                                                    std::string_view asset_id) {
  auto conn = db.lock();
  return get_asset_with_caption(conn, asset_id);
}

Result<std::vector<BucketCount>> color_bucket_counts(db::Database& db,
                                                     const std::optional<std::string>& project_id) {
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    // The block ends the lock once the rows are copied out; the colour lookup below needs no
    // database.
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
    // Remains in place for a bucket name that media::BUCKETS does not list.
    std::string hex = "#888888";
    for (const auto& b : media::BUCKETS) {
      if (b.name == key) hex = std::string(b.reference);
    }
    // `key` is moved only now, after the loop has finished comparing against it.
    out.push_back({std::move(key), count, std::move(hex)});
  }
  return out;
}

void recompute_asset_colors(db::Database& db,
                            const std::function<void(const ColorRebuildProgress&)>& report) {
  Result<std::vector<std::pair<std::string, std::string>>> rows;
  {
    // Copies ids and colour texts out and then unlocks, because replace_asset_colors takes the
    // lock for every asset. Other users can get at the database between two assets.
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
  // Works on the list as first read; assets added during the rebuild are not visited, and `total`
  // stays fixed.
  for (const auto& [id, colors] : *rows) {
    // A failing asset is skipped; the rest of the library is still rebuilt.
    (void)replace_asset_colors(db, id, media::color_buckets_from_json(colors));
    // Failed assets count as done too, so the bar reaches its total. Three assets report 0, 1, 2
    // and 3 of 3, then 3 of 3 again with `ended` set.
    report({.done = ++done, .total = total});
  }
  report({.done = total, .total = total, .ended = true});
}

}  // namespace qv::core::library
