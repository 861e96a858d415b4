/*
 * Edits the collection tree kept in the folders table and the asset memberships beside it. Each
 * public function takes the database lock, opens a transaction, checks the collection ids through
 * require_collection, then writes and commits. An error returns before the commit, so none of the
 * call's writes are kept.
 */
#include "core/material_catalog/collections.h"

#include "support/ids.h"
#include "support/unicode.h"

namespace qv::core::material_catalog {
namespace {

// The kind filter refuses folders that are not collections. Running in the caller's transaction
// keeps this check and the write after it on one state.
Result<void> require_collection(db::Tx& tx, std::string_view id) {
  auto found = QV_TRY(tx.query_optional(
      "SELECT 1 FROM folders WHERE id=?1 AND kind='collection'",
      [](const db::Statement&) { return true; }, id));
  if (!found) return fail(AppError::other("集合已不存在"));
  return {};
}

}  // namespace

Result<std::string> save_collection(db::Database& db, const std::optional<std::string>& id,
                                    std::string_view name,
                                    const std::optional<std::string>& parent_id) {
  const auto trimmed = text::trim_white_space(name);
  const auto length = text::scalar_count(trimmed);
  if (length == 0 || length > kCollectionNameMax) {
    return fail(AppError::other("集合名称须为 1–100 个字符"));
  }
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  const std::string target = id ? *id : ids::new_ulid(db.clock());
  if (id) QV_TRY(require_collection(tx, *id));
  if (parent_id) {
    QV_TRY(require_collection(tx, *parent_id));
    // Walks from the new parent up to the top. With A above B above C, moving A under C finds C, B
    // and A, so it is refused; starting with the parent itself covers A under A. UNION drops
    // repeated rows, so the walk ends even on a stored loop.
    const bool cycle = QV_TRY(tx.query_value<bool>(
        "WITH RECURSIVE ancestors(id,parent_id) AS (SELECT id,parent_id FROM folders WHERE id=?1 "
        "UNION SELECT f.id,f.parent_id FROM folders f JOIN ancestors a ON f.id=a.parent_id) "
        "SELECT EXISTS(SELECT 1 FROM ancestors WHERE id=?2)",
        *parent_id, target));
    if (cycle) return fail(AppError::other("集合不能放入自身或其子集合"));
  }
  if (id) {
    QV_TRY(tx.execute("UPDATE folders SET name=?2,parent_id=?3 WHERE id=?1", target, trimmed,
                      parent_id));
  } else {
    QV_TRY(
        tx.execute("INSERT INTO folders(id,name,parent_id,kind,created_at) "
                   "VALUES(?1,?2,?3,'collection',strftime('%s','now'))",
                   target, trimmed, parent_id));
  }
  QV_TRY(tx.commit());
  return target;
}

Result<void> delete_collection(db::Database& db, std::string_view id) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(require_collection(tx, id));
  QV_TRY(tx.execute("DELETE FROM folders WHERE id=?1", id));
  return tx.commit();
}

Result<void> set_collection_membership(db::Database& db, std::string_view id,
                                       const std::vector<std::string>& asset_ids, bool added) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(require_collection(tx, id));
  for (const auto& asset_id : asset_ids) {
    if (added) {
      // A repeated asset is ignored, but OR IGNORE does not cover foreign-key errors, so an
      // unknown asset still fails.
      QV_TRY(
          tx.execute("INSERT OR IGNORE INTO asset_collections(asset_id,folder_id,created_at) "
                     "VALUES(?1,?2,strftime('%s','now'))",
                     asset_id, id));
    } else {
      // Removal covers the subtree, because an asset left in a child collection would still be
      // listed under the parent.
      QV_TRY(tx.execute(
          "WITH RECURSIVE scope(id) AS (SELECT ?2 UNION SELECT f.id FROM folders f JOIN scope s "
          "ON f.parent_id=s.id WHERE f.kind='collection') DELETE FROM asset_collections WHERE "
          "asset_id=?1 AND folder_id IN (SELECT id FROM scope)",
          asset_id, id));
    }
  }
  return tx.commit();
}

}  // namespace qv::core::material_catalog
