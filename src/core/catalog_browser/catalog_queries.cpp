/*
 * Runs the SQL behind a catalog view and fills in missing colour data. Each public function turns
 * the filter into a condition and its texts before it locks the connection. The condition's values
 * are bound from position 1, so a value of the function's own has to come after them in the
 * statement. Colour preparation reads a batch under the lock, releases it to work on the
 * thumbnails, then takes it again for each asset it stores.
 */
#include "core/catalog_browser/catalog_queries.h"

#include <algorithm>
#include <unordered_map>

#include "core/assets/asset_queries.h"
#include "db/row_read.h"
#include "media/colors.h"

namespace qv::core::catalog_browser {
namespace {

using CountMap = std::unordered_map<std::string, std::int64_t>;

// Needs the tag id in column 0 and the count in column 1. The queries group by tag, so each id
// comes once; a repeated id would overwrite the earlier count, not add to it.
Result<CountMap> count_by_tag(db::Statement& st) {
  CountMap out;
  while (QV_TRY(st.step())) {
    auto tag = QV_TRY(db::read_text(st, 0));
    out[std::move(tag)] = QV_TRY(db::read_i64(st, 1));
  }
  return out;
}

// Grouping yields no row for a tag without matching assets, so an absent id means 0.
std::int64_t count_of(const CountMap& map, const std::string& id) {
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second;
}

// The id breaks ties between equal times. Without it, rows of the same time could change places
// between two OFFSET pages and be shown twice or missed.
constexpr std::string_view kOrderPage = " ORDER BY a.created_at DESC,a.id LIMIT ? OFFSET ?";

// `select` has to end in "WHERE ", as the condition is appended directly. Limit and offset follow
// the filter's values: with 3 values the limit is bound at 4 and the offset at 5.
Result<db::Statement> prepare_page(db::DbConn& conn, std::string_view select,
                                   const CatalogWhere& where, std::int64_t offset,
                                   std::int64_t limit, std::int64_t max_limit) {
  std::string sql(select);
  sql += where.sql;
  sql += kOrderPage;
  auto st = QV_TRY(conn.prepare(sql));
  bind_texts(st, where.values);
  const int n = static_cast<int>(where.values.size());
  // SQLite reads a negative LIMIT as no limit at all, so the lower bound matters too: with a
  // maximum of 240, -1 becomes 1 and 1000 becomes 240.
  st.bind(n + 1, std::clamp<std::int64_t>(limit, 1, max_limit));
  st.bind(n + 2, std::max<std::int64_t>(offset, 0));
  return st;
}

struct ColorRow {
  std::string id;
  std::optional<std::string> thumb_path;
  std::optional<std::string> colors;
};

// Colours and bucket rows go into one transaction, so an error between them leaves neither.
// `stored` is set only after the commit.
Result<void> store_colors(db::Database& db, const ColorRow& row, const std::string& colors,
                          bool& stored) {
  const auto buckets = media::color_buckets_from_json(colors);
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // `IS` also matches when both paths are NULL, where `=` would not. If the thumbnail path has
  // changed since the row was read, no row is updated and the buckets are left out too.
  const auto changed =
      QV_TRY(tx.execute("UPDATE assets SET colors=?2 WHERE id=?1 AND thumb_path IS ?3", row.id,
                        colors, row.thumb_path));
  if (changed > 0) {
    for (const auto& bucket : buckets) {
      QV_TRY(tx.execute("INSERT OR IGNORE INTO asset_colors(asset_id,bucket) VALUES(?1,?2)", row.id,
                        bucket));
    }
  }
  QV_TRY(tx.commit());
  stored = changed > 0;
  return {};
}

}  // namespace

Result<CatalogOverview> count_catalog(db::Database& db, const CatalogFilter& filter,
                                      const std::optional<std::string>& context_project) {
  CatalogOverview out;
  // Has to run before the lock is taken below, since it takes the database and locks for itself.
  out.catalog.collections = QV_TRY(assets::list_collections_blocking(db));
  const auto where = QV_TRY(build_catalog_where(filter));
  auto conn = db.lock();
  // The total and the untagged share one pass over the view.
  auto totals = QV_TRY(
      conn.prepare("SELECT COUNT(*),COALESCE(SUM(NOT EXISTS(SELECT 1 FROM asset_tags t WHERE "
                   "t.asset_id=a.id)),0) FROM assets a WHERE " +
                   where.sql));
  bind_texts(totals, where.values);
  // An empty view still gives one row: COUNT is 0, and COALESCE turns the NULL sum into 0.
  if (QV_TRY(totals.step())) {
    out.total = QV_TRY(db::read_i64(totals, 0));
    if (filter.media == "images") out.untagged = QV_TRY(db::read_i64(totals, 1));
  }
  // The view's assets first, then each one's tags: going from the tags would look up every tagged
  // asset of the library at random.
  auto tag_st = QV_TRY(conn.prepare(
      "SELECT t.tag_id,COUNT(*) FROM assets a CROSS JOIN asset_tags t ON t.asset_id=a.id WHERE " +
      where.sql + " GROUP BY t.tag_id"));
  // The CROSS JOIN is what fixes that order, as SQLite does not reorder its tables.
  bind_texts(tag_st, where.values);
  const auto counts = QV_TRY(count_by_tag(tag_st));
  CountMap project_counts;
  // These counts ignore the filter: they cover the project's images whatever the view shows.
  // Without a project the map stays empty and each project count is 0.
  if (context_project) {
    auto st = QV_TRY(conn.prepare(
        "SELECT t.tag_id,COUNT(*) FROM project_assets pa JOIN assets a ON a.id=pa.asset_id JOIN "
        "asset_tags t ON t.asset_id=a.id WHERE pa.project_id=? AND " +
        std::string(kImageCondition) + " GROUP BY t.tag_id"));
    st.bind(1, std::string_view(*context_project));
    project_counts = QV_TRY(count_by_tag(st));
  }
  // Reads every tag, so those unused in the view are listed with a count of 0.
  auto tags = QV_TRY(conn.prepare("SELECT id,name,classification_description FROM tags"));
  while (QV_TRY(tags.step())) {
    organisation::CatalogTag tag;
    tag.id = QV_TRY(db::read_text(tags, 0));
    tag.name = QV_TRY(db::read_text(tags, 1));
    tag.description = QV_TRY(db::read_text(tags, 2));
    tag.count = count_of(counts, tag.id);
    tag.project_count = count_of(project_counts, tag.id);
    out.catalog.tags.push_back(std::move(tag));
  }
  out.catalog.prompts = QV_TRY(read_generation_payloads(conn, context_project));
  return out;
}

Result<std::vector<assets::Asset>> page_catalog_assets(db::Database& db,
                                                       const CatalogFilter& filter,
                                                       std::int64_t offset, std::int64_t limit) {
  const auto where = QV_TRY(build_catalog_where(filter));
  auto conn = db.lock();
  auto st = QV_TRY(
      prepare_page(conn, "SELECT a.* FROM assets a WHERE ", where, offset, limit, kPageLimit));
  return assets::read_asset_rows(st);
}

Result<std::vector<std::string>> page_catalog_ids(db::Database& db, const CatalogFilter& filter,
                                                  std::int64_t offset, std::int64_t limit) {
  const auto where = QV_TRY(build_catalog_where(filter));
  auto conn = db.lock();
  auto st = QV_TRY(
      prepare_page(conn, "SELECT a.id FROM assets a WHERE ", where, offset, limit, kIdsLimit));
  std::vector<std::string> ids;
  while (QV_TRY(st.step())) ids.push_back(QV_TRY(db::read_text(st, 0)));
  return ids;
}

// Callers page by passing the returned `after` back in. With 130 assets to fill the batches hold
// 60, 60 and 10, and `more` is true, true, false.
Result<CatalogColorBatch> prepare_catalog_colors(db::Database& db, const CatalogFilter& filter,
                                                 const std::optional<std::string>& after) {
  auto view = filter;
  view.color.reset();  // the assets to prepare have no buckets yet
  // Not const, because the id bound is appended as the last value, matching the "?" after the
  // condition.
  auto where = QV_TRY(build_catalog_where(view));
  where.values.push_back(after.value_or(""));
  std::vector<ColorRow> rows;
  {
    // The block returns the lock before any thumbnail is decoded and before store_colors asks for
    // it.
    auto conn = db.lock();
    auto st = QV_TRY(conn.prepare(
        "SELECT a.id,a.thumb_path,a.colors FROM assets a WHERE " + where.sql +
        " AND a.id>? AND (a.colors IS NULL OR a.colors<>'[]') AND NOT EXISTS(SELECT 1 FROM "
        "asset_colors c WHERE c.asset_id=a.id) ORDER BY a.id LIMIT 60"));
    bind_texts(st, where.values);
    while (QV_TRY(st.step())) {
      ColorRow row;
      row.id = QV_TRY(db::read_text(st, 0));
      row.thumb_path = QV_TRY(db::read_opt_text(st, 1));
      row.colors = QV_TRY(db::read_opt_text(st, 2));
      rows.push_back(std::move(row));
    }
  }
  CatalogColorBatch batch;
  // Taken from the rows read, not from those stored, so an asset that fails is passed over and the
  // next call moves on.
  if (!rows.empty()) batch.after = rows.back().id;
  // Relies on the query's literal LIMIT 60 being equal to kColorBatch.
  batch.more = rows.size() == kColorBatch;
  for (const auto& row : rows) {
    std::string colors;
    if (row.colors) {
      colors = *row.colors;
    } else if (!row.thumb_path) {
      ++batch.failed;
      continue;
    } else {
      auto computed = media::dominant_colors_of_file(*row.thumb_path);
      if (!computed) {
        ++batch.failed;
        continue;
      }
      // No colours found gives "[]", which the query leaves out from then on.
      colors = "[";
      for (std::size_t i = 0; i < computed->size(); ++i) {
        if (i > 0) colors += ',';
        colors += '"' + (*computed)[i] + '"';  // "#rrggbb" needs no escaping
      }
      colors += ']';
    }
    bool stored = false;
    // A database error ends the batch, but assets stored before it stay committed.
    QV_TRY(store_colors(db, row, colors, stored));
    // An asset whose thumbnail changed meanwhile counts as neither updated nor failed.
    if (stored) ++batch.updated;
  }
  return batch;
}

}  // namespace qv::core::catalog_browser
