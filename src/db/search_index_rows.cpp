/*
 * Swaps the search index's triggers for the ones that keep the row map, and opens the library
 * database with that step in its fixed place. The installer compares the stored trigger texts with
 * the wanted ones, and rebuilds map and triggers together only when something differs.
 */
#include "db/search_index_rows.h"

#include <spdlog/spdlog.h>

#include <map>

#include "db/migrations.h"
#include "db/query_support.h"

namespace qv::db {
namespace {

// Paired by position with search_index_mapped_triggers(): entry i must be the name of statement i
// there, or the check below never matches.
const char* const kTriggerNames[] = {"fts_ai",          "fts_ad",          "fts_au",
                                     "fts_analyses_ai", "fts_analyses_au", "fts_analyses_ad"};

}  // namespace

Result<void> install_search_index_row_map(Database& db) {
  auto conn = db.lock();
  const auto version = QV_TRY(conn.query_value<std::int64_t>("PRAGMA user_version"));
  // A newer version is left alone just like an older one, and both count as success.
  if (version != kSchemaVersion) return {};

  const auto wanted = search_index_mapped_triggers();
  auto installed = [&]() -> Result<bool> {
    if (!QV_TRY(table_exists(conn, "library_fts_rows"))) return false;
    std::map<std::string, std::string> current;
    // A bare underscore is a LIKE wildcard, so it is escaped to match only names that really begin
    // with "fts_".
    auto rows = QV_TRY(
        conn.query_all("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN "
                       "('assets', 'analyses') AND name LIKE 'fts\\_%' ESCAPE '\\'",
                       [](const Statement& s) { return std::pair(s.get_text(0), s.get_text(1)); }));
    for (auto& [name, sql] : rows) current[name] = sql;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      auto it = current.find(kTriggerNames[i]);
      // The texts must match exactly, so even a change of spacing in a wanted trigger causes one
      // reinstall at the next open.
      if (it == current.end() || it->second != wanted[i]) return false;
    }
    return true;
  };
  if (QV_TRY(installed())) return {};

  auto tx = QV_TRY(conn.transaction(TxMode::Immediate));
  // Emptying the map before the refill keeps leftover rowids from colliding with the primary key.
  QV_TRY(tx.execute_batch(
      "CREATE TABLE IF NOT EXISTS library_fts_rows (fts_rowid INTEGER PRIMARY KEY, asset_id);\n"
      "CREATE INDEX IF NOT EXISTS library_fts_rows_asset ON library_fts_rows(asset_id);\n"
      "DELETE FROM library_fts_rows;\n"
      "INSERT INTO library_fts_rows (fts_rowid, asset_id) SELECT rowid, asset_id FROM "
      "library_fts;"));
  for (const char* name : kTriggerNames) {
    // Our own constant names, never input.
    QV_TRY(tx.execute_batch(std::string("DROP TRIGGER IF EXISTS ") + name));
  }
  for (const auto& sql : wanted) QV_TRY(tx.execute_batch(sql));
  QV_TRY(tx.commit());
  spdlog::info("search index of {} now kept through library_fts_rows", db.path().string());
  return {};
}

Result<SharedDatabase> open_library_database(const std::filesystem::path& path, LibraryEnv env) {
  auto db = new_shared_database(QV_TRY(open_database(path, env)));
  QV_TRY(migrate_database(*db));
  // Must follow the migrations: until they have set the current version, this step does nothing.
  QV_TRY(install_search_index_row_map(*db));
  QV_TRY(install_query_support(*db));
  return db;
}

}  // namespace qv::db
