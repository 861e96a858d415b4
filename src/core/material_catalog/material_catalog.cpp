#include "core/material_catalog/material_catalog.h"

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

// The library-wide count of a tag is the length of its id list (the same visible pictures), so
// only the project's counts are counted here, in one grouped pass over the project's members.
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

std::string tag_ids_sql() {
  std::string sql = "SELECT at.tag_id,a.id FROM asset_tags at JOIN assets a ON a.id=at.asset_id";
  sql += " WHERE ";
  sql += kImageCondition;
  sql += " AND ";
  sql += kVisibleCondition;
  sql += " ORDER BY a.created_at DESC,a.id";
  return sql;
}

std::string tag_assets_sql() {
  std::string sql = "SELECT a.* FROM assets a WHERE (";
  sql += kImageCondition;
  sql += " OR (?1 IS NULL AND ";
  sql += kVideoCondition;
  sql += ")) AND ";
  sql += kVisibleCondition;
  sql +=
      " AND (?1 IS NULL OR EXISTS(SELECT 1 FROM asset_tags at WHERE at.asset_id=a.id AND "
      "at.tag_id=?1)) AND ";
  sql += kProjectCondition;
  sql += " ORDER BY a.created_at DESC,a.id";
  return sql;
}

std::string collection_assets_sql() {
  std::string sql =
      "WITH RECURSIVE scope(id) AS (SELECT id FROM folders WHERE kind='collection' AND (?1 IS "
      "NULL OR id=?1) UNION SELECT f.id FROM folders f JOIN scope s ON f.parent_id=s.id WHERE "
      "f.kind='collection') SELECT a.* FROM assets a WHERE ";
  sql += kVisibleCondition;
  sql +=
      " AND EXISTS(SELECT 1 FROM asset_collections ac JOIN scope s ON s.id=ac.folder_id WHERE "
      "ac.asset_id=a.id) AND ";
  sql += kProjectCondition;
  sql += " ORDER BY a.created_at DESC,a.id";
  return sql;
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
  // A quarter of a million rows at 100k pictures: each tag's list is found by the row's text
  // without making a string of it.
  std::unordered_map<std::string_view, std::vector<std::string>*> lists;
  auto ids = QV_TRY(conn.prepare_cached(tag_ids_sql()));
  while (QV_TRY(ids.step())) {
    const auto tag = QV_TRY(db::read_text_view(ids, 0));
    auto found = lists.find(tag);
    if (found == lists.end()) {
      auto [entry, _] = out.tag_asset_ids.try_emplace(std::string(tag));
      found = lists.emplace(std::string_view(entry->first), &entry->second).first;
    }
    found->second->push_back(QV_TRY(db::read_text(ids, 1)));
  }
  for (auto& tag : out.tags) {
    const auto list = out.tag_asset_ids.find(tag.id);
    tag.count =
        list == out.tag_asset_ids.end() ? 0 : static_cast<std::int64_t>(list->second.size());
  }
  out.prompts = QV_TRY(catalog_browser::read_generation_payloads(conn, project_id));
  return out;
}

Result<std::vector<assets::Asset>> list_catalog_assets(
    db::Database& db, std::string_view kind, const std::optional<std::string>& id,
    const std::optional<std::string>& project_id) {
  std::string sql;
  if (kind == "tags") {
    sql = tag_assets_sql();
  } else if (kind == "collections") {
    sql = collection_assets_sql();
  } else {
    return fail(AppError::other("未知素材视图"));
  }
  auto conn = db.lock();
  auto st = QV_TRY(conn.prepare_cached(sql));
  st.bind(1, id);
  st.bind(2, project_id);
  return assets::read_asset_rows(st);
}

}  // namespace qv::core::material_catalog
