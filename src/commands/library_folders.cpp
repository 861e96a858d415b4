// Folders, smart folders and collections: rows of the one `folders` table told apart by kind.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/library/asset.h"
#include "support/ids.h"

namespace qv::commands {

using core::library::LibraryFolder;
using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

namespace {

constexpr std::string_view kAssetsChanged = "library://assets-changed";

LibraryFolder map_folder(const db::Statement& s) {
  return LibraryFolder{s.get_text(0), s.get_text(1), s.get_opt_text(2), s.get_opt_text(3),
                       s.get_opt_text(4)};
}

Result<std::vector<LibraryFolder>> query_folders(db::Database& db, std::string_view sql,
                                                 std::optional<std::string> param = {}) {
  auto conn = db.lock();
  if (param) return conn.query_all(sql, map_folder, *param);
  return conn.query_all(sql, map_folder);
}

// One statement under the lock; the changed-row count is deliberately not looked at.
template <class... A>
Result<void> run_statement(db::Database& db, std::string_view sql, const A&... args) {
  auto conn = db.lock();
  QV_TRY(conn.execute(sql, args...));
  return {};
}

Result<void> move_assets(db::Database& db, const std::vector<std::string>& asset_ids,
                         const std::string& folder_id) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  for (const auto& id : asset_ids) {
    QV_TRY(tx.execute("UPDATE assets SET folder_id = ?1 WHERE id = ?2", folder_id, id));
  }
  return tx.commit();
}

}  // namespace

Result<void> register_library_folder_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("list_folders", [](CallContext ctx) -> CommandTask {
    auto db = QV_CO_TRY(library_db(ctx));
    auto done1 = co_await blocking([&] {
      return query_folders(
          *db, "SELECT id, name, parent_id, kind, smart_query FROM folders ORDER BY name");
    });
    auto rows = QV_CO_TRY(std::move(done1));
    co_return core::library::folder_list_json(rows);
  }));

  QV_TRY(d.add_spawned("create_folder", [](CallContext ctx) -> CommandTask {
    auto name = QV_CO_TRY(ctx.arg<std::string>("name"));
    auto parent_id = QV_CO_TRY(ctx.optional_arg<std::string>("parentId"));
    auto db = QV_CO_TRY(library_db(ctx));
    const std::string id = ids::new_ulid();
    auto done2 = co_await blocking([&] {
      return run_statement(*db,
                           "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES "
                           "(?1, ?2, ?3, 'folder', strftime('%s','now'))",
                           id, name, parent_id);
    });
    QV_CO_TRY(std::move(done2));
    co_return ReplyValue(id);
  }));

  QV_TRY(d.add_spawned("create_smart_folder", [](CallContext ctx) -> CommandTask {
    auto name = QV_CO_TRY(ctx.arg<std::string>("name"));
    auto query = QV_CO_TRY(ctx.arg<std::string>("smartQuery"));
    auto db = QV_CO_TRY(library_db(ctx));
    const std::string id = ids::new_ulid();
    auto done3 = co_await blocking([&] {
      return run_statement(*db,
                           "INSERT INTO folders (id, name, parent_id, kind, smart_query, "
                           "created_at) VALUES (?1, ?2, NULL, 'smart', ?3, strftime('%s','now'))",
                           id, name, query);
    });
    QV_CO_TRY(std::move(done3));
    co_return ReplyValue(id);
  }));

  QV_TRY(d.add_spawned("rename_folder", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto name = QV_CO_TRY(ctx.arg<std::string>("name"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done4 = co_await blocking([&] {
      return run_statement(*db, "UPDATE folders SET name = ?1 WHERE id = ?2 AND id != 'root'", name,
                           id);
    });
    QV_CO_TRY(std::move(done4));
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("delete_folder", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done5 = co_await blocking([&] {
      return run_statement(*db, "DELETE FROM folders WHERE id = ?1 AND id != 'root'", id);
    });
    QV_CO_TRY(std::move(done5));
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("move_assets_to_folder", [](CallContext ctx) -> CommandTask {
    auto asset_ids = QV_CO_TRY(ctx.arg<std::vector<std::string>>("assetIds"));
    auto folder_id = QV_CO_TRY(ctx.arg<std::string>("folderId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done6 = co_await blocking([&] { return move_assets(*db, asset_ids, folder_id); });
    QV_CO_TRY(std::move(done6));
    ctx.app().emit_event(kAssetsChanged, nullptr);
    co_return nullptr;
  }));

  // Collections: direct membership only; nesting belongs to the catalog's collection commands.
  QV_TRY(d.add_spawned("create_collection", [](CallContext ctx) -> CommandTask {
    auto name = QV_CO_TRY(ctx.arg<std::string>("name"));
    auto db = QV_CO_TRY(library_db(ctx));
    const std::string id = ids::new_ulid();
    auto done7 = co_await blocking([&] {
      return run_statement(*db,
                           "INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES "
                           "(?1, ?2, NULL, 'collection', strftime('%s','now'))",
                           id, name);
    });
    QV_CO_TRY(std::move(done7));
    ctx.app().emit_event(kAssetsChanged, nullptr);
    co_return ReplyValue(id);
  }));

  QV_TRY(d.add_spawned("list_collections", [](CallContext ctx) -> CommandTask {
    auto db = QV_CO_TRY(library_db(ctx));
    auto done8 =
        co_await blocking([&] { return core::library::list_collections_blocking(*db); });
    auto rows = QV_CO_TRY(std::move(done8));
    co_return core::library::folder_list_json(rows);
  }));

  QV_TRY(d.add_spawned("list_asset_collections", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done9 = co_await blocking([&] {
      return query_folders(*db,
                           "SELECT f.id, f.name, f.parent_id, f.kind, f.smart_query FROM folders "
                           "f JOIN asset_collections ac ON ac.folder_id = f.id WHERE ac.asset_id "
                           "= ?1 AND f.kind = 'collection' ORDER BY f.name",
                           asset_id);
    });
    auto rows = QV_CO_TRY(std::move(done9));
    co_return core::library::folder_list_json(rows);
  }));

  QV_TRY(d.add_spawned("add_asset_to_collection", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto collection_id = QV_CO_TRY(ctx.arg<std::string>("collectionId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done10 = co_await blocking([&] {
      return run_statement(*db,
                           "INSERT OR IGNORE INTO asset_collections (asset_id, folder_id, "
                           "created_at) VALUES (?1, ?2, strftime('%s','now'))",
                           asset_id, collection_id);
    });
    QV_CO_TRY(std::move(done10));
    ctx.app().emit_event(kAssetsChanged, nullptr);
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("remove_asset_from_collection", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto collection_id = QV_CO_TRY(ctx.arg<std::string>("collectionId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done11 = co_await blocking([&] {
      return run_statement(*db,
                           "DELETE FROM asset_collections WHERE asset_id = ?1 AND folder_id = ?2",
                           asset_id, collection_id);
    });
    QV_CO_TRY(std::move(done11));
    ctx.app().emit_event(kAssetsChanged, nullptr);
    co_return nullptr;
  }));
  return {};
}

}  // namespace qv::commands
