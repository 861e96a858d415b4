#include "core/material_catalog/material_catalog.h"

#include <type_traits>
#include <unordered_map>

#include "core/assets/asset_queries.h"
#include "core/catalog_browser/catalog_filter.h"
#include "db/row_read.h"

namespace qv::core::material_catalog {
namespace {

using catalog_browser::kImageCondition;
using catalog_browser::kVideoCondition;
using catalog_browser::kVisibleCondition;

constexpr std::string_view kProjectCondition =
    "(?2 IS NULL OR (a.library_hidden=0 AND EXISTS(SELECT 1 FROM project_assets pa WHERE "
    "pa.asset_id=a.id AND pa.project_id=?2)))";

// Only the project's counts are counted here, in one grouped pass over the project's members; the
// library's come from the rows of `tag_rows_sql`.
std::string tags_sql() {
  std::string sql =
      "WITH project_counts AS (SELECT at.tag_id,COUNT(*) n FROM project_assets pa CROSS JOIN "
      "assets a ON a.id=pa.asset_id CROSS JOIN asset_tags at ON at.asset_id=a.id WHERE "
      "pa.project_id=?1 AND ";
  sql += kImageCondition;
  sql +=
      " GROUP BY at.tag_id) SELECT t.id,t.name,t.classification_description,COALESCE(p.n,0) FROM "
      "tags t LEFT JOIN project_counts p ON p.tag_id=t.id ORDER BY t.rowid";
  return sql;
}

// A row per tag and visible picture, read as the id lists always were: at 100k pictures counting
// these rows measured faster than a grouped count of the same rows in SQL.
std::string tag_rows_sql() {
  std::string sql = "SELECT at.tag_id,a.id FROM asset_tags at JOIN assets a ON a.id=at.asset_id";
  sql += " WHERE ";
  sql += kImageCondition;
  sql += " AND ";
  sql += kVisibleCondition;
  sql += " ORDER BY a.created_at DESC,a.id";
  return sql;
}

// Without a tag: every visible image and video. With one, its members come from the tag's own key
// and only they are looked up, rather than every asset asked whether it has the tag.
std::string tag_assets_sql(bool one_tag) {
  std::string sql = "SELECT a.* FROM assets a WHERE ";
  if (one_tag) {
    sql += kImageCondition;
    sql += " AND ";
    sql += kVisibleCondition;
    sql += " AND a.id IN (SELECT at.asset_id FROM asset_tags at WHERE at.tag_id=?1) AND ";
  } else {
    sql += "(";
    sql += kImageCondition;
    sql += " OR ";
    sql += kVideoCondition;
    sql += ") AND ";
    sql += kVisibleCondition;
    sql += " AND ";
  }
  sql += kProjectCondition;
  sql += " ORDER BY a.created_at DESC,a.id";
  return sql;
}

// The members of the scope as one list (an asset in several of its collections once), each looked
// up by its key.
std::string collection_assets_sql() {
  std::string sql =
      "WITH RECURSIVE scope(id) AS (SELECT id FROM folders WHERE kind='collection' AND (?1 IS "
      "NULL OR id=?1) UNION SELECT f.id FROM folders f JOIN scope s ON f.parent_id=s.id WHERE "
      "f.kind='collection') SELECT a.* FROM assets a WHERE ";
  sql += kVisibleCondition;
  sql +=
      " AND a.id IN (SELECT ac.asset_id FROM asset_collections ac JOIN scope s ON "
      "s.id=ac.folder_id) AND ";
  sql += kProjectCondition;
  sql += " ORDER BY a.created_at DESC,a.id";
  return sql;
}

Result<std::string> catalog_assets_sql(std::string_view kind, bool with_id) {
  if (kind == "tags") return tag_assets_sql(with_id);
  if (kind == "collections") return collection_assets_sql();
  return fail(AppError::other("未知素材视图"));
}

// The scope's rows, read by `read` from the bound statement while the lock is held.
template <class Read>
std::invoke_result_t<Read, db::Statement&> read_catalog_assets(
    db::Database& db, std::string_view kind, const std::optional<std::string>& id,
    const std::optional<std::string>& project_id, Read&& read) {
  const auto sql = QV_TRY(catalog_assets_sql(kind, id.has_value()));
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(sql));
  st.bind(1, id);
  st.bind(2, project_id);
  return read(st);
}

}  // namespace

Result<organisation::MaterialCatalog> list_catalog_tags(
    db::Database& db, const std::optional<std::string>& project_id) {
  organisation::MaterialCatalog out;
  out.collections = QV_TRY(assets::list_collections_blocking(db));
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(tags_sql()));
  st.bind(1, project_id);
  while (QV_TRY(st.step())) {
    organisation::CatalogTag tag;
    tag.id = QV_TRY(db::read_text(st, 0));
    tag.name = QV_TRY(db::read_text(st, 1));
    tag.description = QV_TRY(db::read_text(st, 2));
    tag.project_count = QV_TRY(db::read_i64(st, 3));
    out.tags.push_back(std::move(tag));
  }
  // Counted from the rows' text; the ids themselves are not kept.
  std::unordered_map<std::string_view, organisation::CatalogTag*> by_id;
  for (auto& tag : out.tags) by_id.emplace(tag.id, &tag);
  auto rows = QV_TRY(conn.prepare_cached(tag_rows_sql()));
  while (QV_TRY(rows.step())) {
    const auto found = by_id.find(QV_TRY(db::read_text_view(rows, 0)));
    if (found != by_id.end()) ++found->second->count;
  }
  out.prompts = QV_TRY(catalog_browser::read_generation_payloads(conn, project_id));
  return out;
}

Result<std::vector<assets::Asset>> list_catalog_assets(
    db::Database& db, std::string_view kind, const std::optional<std::string>& id,
    const std::optional<std::string>& project_id) {
  return read_catalog_assets(db, kind, id, project_id,
                             [](db::Statement& st) { return assets::read_asset_rows(st); });
}

Result<std::string> catalog_assets_text(db::Database& db, std::string_view kind,
                                        const std::optional<std::string>& id,
                                        const std::optional<std::string>& project_id) {
  return read_catalog_assets(db, kind, id, project_id,
                             [](db::Statement& st) -> Result<std::string> {
                               std::string out = "[";
                               std::optional<assets::AssetColumnMap> columns;
                               while (QV_TRY(st.step())) {
                                 if (columns) {
                                   out += ',';
                                 } else {
                                   columns = QV_TRY(assets::AssetColumnMap::of(st));
                                 }
                                 QV_TRY(assets::append_asset_row_json(out, st, *columns));
                               }
                               out += ']';
                               return out;
                             });
}

}  // namespace qv::core::material_catalog
