/*
 * Each function takes the database lock, runs one fixed statement with bound values and passes a
 * database error to its caller; moving assets differs, with one update per asset inside a
 * transaction. The three create functions share their id and time handling and differ in the
 * statement that sets kind, parent and query. Both listings go through map_folder, so their
 * columns must stay in the same order. Changes that match no row succeed, since the number of
 * changed rows is not looked at.
 */
#include "core/organisation/folders.h"

#include "support/ids.h"

namespace qv::core::organisation {
namespace {

constexpr std::string_view kListFoldersSql =
    "SELECT id, name, parent_id, kind, smart_query FROM folders ORDER BY name";
// The kind test keeps the result to collections, whatever else the membership table may refer to.
constexpr std::string_view kAssetCollectionsSql =
    "SELECT f.id, f.name, f.parent_id, f.kind, f.smart_query FROM folders f JOIN "
    "asset_collections ac ON ac.folder_id = f.id WHERE ac.asset_id = ?1 AND f.kind = "
    "'collection' ORDER BY f.name";
constexpr std::string_view kCreateFolderSql =
    "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES (?1, ?2, ?3, 'folder', ?4)";
constexpr std::string_view kCreateSmartFolderSql =
    "INSERT INTO folders (id, name, parent_id, kind, smart_query, created_at) VALUES (?1, ?2, "
    "NULL, 'smart', ?3, ?4)";
constexpr std::string_view kCreateCollectionSql =
    "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES (?1, ?2, NULL, "
    "'collection', ?3)";
// An update aimed at root matches no row, so the guard works without an error of its own.
constexpr std::string_view kRenameFolderSql =
    "UPDATE folders SET name = ?1 WHERE id = ?2 AND id != 'root'";
constexpr std::string_view kDeleteFolderSql = "DELETE FROM folders WHERE id = ?1 AND id != 'root'";
// A membership that already exists is ignored by the insert, so its first created_at stays.
constexpr std::string_view kAddToCollectionSql =
    "INSERT OR IGNORE INTO asset_collections (asset_id, folder_id, created_at) VALUES (?1, ?2, ?3)";
constexpr std::string_view kRemoveFromCollectionSql =
    "DELETE FROM asset_collections WHERE asset_id = ?1 AND folder_id = ?2";

// Reads by position: 0 id, 1 name, 2 parent_id, 3 kind, 4 smart_query. A changed column list in
// either SELECT must be matched here.
assets::LibraryFolder map_folder(const db::Statement& s) {
  return assets::LibraryFolder{s.get_text(0), s.get_text(1), s.get_opt_text(2), s.get_opt_text(3),
                               s.get_opt_text(4)};
}

}  // namespace

Result<std::vector<assets::LibraryFolder>> list_folders(db::Database& db) {
  auto conn = db.lock();
  return conn.query_all(kListFoldersSql, map_folder);
}

Result<std::vector<assets::LibraryFolder>> list_asset_collections(db::Database& db,
                                                                  std::string_view asset_id) {
  auto conn = db.lock();
  return conn.query_all(kAssetCollectionsSql, map_folder, asset_id);
}

Result<std::string> create_folder(db::Database& db, std::string_view name,
                                  const std::optional<std::string>& parent_id) {
  std::string id = ids::new_ulid(db.clock());
  auto conn = db.lock();
  // An absent parent_id is bound as NULL, which makes a folder without a parent.
  QV_TRY(conn.execute(kCreateFolderSql, id, name, parent_id, conn.clock().unix_seconds()));
  return id;
}

Result<std::string> create_smart_folder(db::Database& db, std::string_view name,
                                        std::string_view smart_query) {
  std::string id = ids::new_ulid(db.clock());
  auto conn = db.lock();
  QV_TRY(conn.execute(kCreateSmartFolderSql, id, name, smart_query, conn.clock().unix_seconds()));
  return id;
}

Result<std::string> create_collection(db::Database& db, std::string_view name) {
  std::string id = ids::new_ulid(db.clock());
  auto conn = db.lock();
  QV_TRY(conn.execute(kCreateCollectionSql, id, name, conn.clock().unix_seconds()));
  return id;
}

Result<void> rename_folder(db::Database& db, std::string_view id, std::string_view name) {
  auto conn = db.lock();
  // The name is ?1 and the id ?2, so the arguments run opposite to the function's own order.
  QV_TRY(conn.execute(kRenameFolderSql, name, id));
  return {};
}

Result<void> delete_folder(db::Database& db, std::string_view id) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kDeleteFolderSql, id));
  return {};
}

Result<void> move_assets_to_folder(db::Database& db, const std::vector<std::string>& asset_ids,
                                   std::string_view folder_id) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  for (const auto& id : asset_ids) {
    // An error returns before the commit, and the unfinished transaction undoes the assets already
    // moved: with three ids and a failure at the third, none has moved.
    QV_TRY(assets::set_asset_folder(tx.conn(), id, folder_id));
  }
  return tx.commit();
}

Result<void> add_asset_to_collection(db::Database& db, std::string_view asset_id,
                                     std::string_view collection_id) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kAddToCollectionSql, asset_id, collection_id, conn.clock().unix_seconds()));
  return {};
}

Result<void> remove_asset_from_collection(db::Database& db, std::string_view asset_id,
                                          std::string_view collection_id) {
  auto conn = db.lock();
  QV_TRY(conn.execute(kRemoveFromCollectionSql, asset_id, collection_id));
  return {};
}

}  // namespace qv::core::organisation
