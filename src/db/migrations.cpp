/*
 * Brings a library database from the schema number stored in SQLite's user_version up to a target
 * number. Pending steps run in list order, each as an SQL batch followed by an optional hook, and
 * one transaction covers them all together with the new number. The two public entry points differ
 * only in how the target is chosen. The two data passes at the end work on a Tx handed to them, so
 * their writes belong to the caller's transaction and they never commit.
 */
#include "db/migrations.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <bit>
#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "media/phash_text.h"

namespace qv::db {
namespace {

AppError migration_error(std::string text) {
  return AppError::migration(MigrationError{std::move(text)});
}

// Prefers the bare database message and falls back to the formatted error, so a hook that fails
// for a non-database reason still yields text.
std::string db_text(const AppError& e) {
  if (auto d = e.db_error()) return d->message;
  return format_app_error(e);
}

// Blank input must return early, because substr with npos as its start would throw.
std::string trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// Signed overflow is undefined in C++, so the product is clamped by sign instead: 2^62 by 4 gives
// the maximum, -2^62 by 4 the minimum.
std::int64_t saturating_area(std::int64_t w, std::int64_t h) {
  std::int64_t out;
  if (__builtin_mul_overflow(w, h, &out)) {
    return ((w < 0) != (h < 0)) ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// Versions above the list that an earlier build of this program wrote: each of them created the
// canvas edge index, and 46 and 47 the index on stored paths. Another program's 45 is refused.
Result<bool> written_by_own_speed_versions(DbConn& conn, std::int64_t version) {
  if (version <= kSchemaVersion || version > kLastOwnSpeedVersion) return false;
  // Index names are unique within an SQLite schema, so a count of 2 means both indexes exist.
  // Matching tbl_name as well rejects a same-named index on another table.
  const char* markers = version == kSchemaVersion + 1
                            ? "SELECT COUNT(*) = 1 FROM sqlite_master WHERE type = 'index' AND "
                              "name = 'idx_canvas_edges_reach' AND tbl_name = 'canvas_edges'"
                            : "SELECT COUNT(*) = 2 FROM sqlite_master WHERE type = 'index' AND "
                              "((name = 'idx_canvas_edges_reach' AND tbl_name = 'canvas_edges') OR "
                              "(name = 'idx_assets_store_path' AND tbl_name = 'assets'))";
  return conn.query_value<bool>(markers);
}

Result<void> run_migrations(Database& db, int target) {
  auto conn = db.lock();

  auto version = conn.query_value<std::int64_t>("PRAGMA user_version");
  if (!version) return fail(version.error());

  // These numbers are accepted only with project_canvases present and creative_sessions absent.
  // The test comes before the equality return below, so a refused layout is refused even when its
  // number already equals the target.
  if (*version >= 21 && *version <= 23) {
    auto dev = QV_TRY(table_exists(conn, "creative_sessions"));
    auto canvases = QV_TRY(table_exists(conn, "project_canvases"));
    if (!(canvases && !dev)) {
      return fail(AppError::other(
          fmt::format("检测到未发布的一画板一会话开发库 schema v{}"
                      "；请丢弃该开发副本，并从 schema v20 的 SQLite Online Backup 重建项目画板库",
                      *version)));
    }
  }

  auto migrations = build_migrations();

  auto current = QV_TRY(conn.query_value<std::int64_t>("PRAGMA user_version"));
  if (current == target) return {};
  // Applies only when migrating to the newest schema; with a lower target the same file falls
  // through to the refusal below.
  if (target == kSchemaVersion && QV_TRY(written_by_own_speed_versions(conn, current))) {
    // Nothing of the file changes but its number: what those versions added is what the open
    // creates anyway, and their triggers have kept it current.
    auto tx = conn.transaction(TxMode::Deferred);
    if (!tx) return fail(migration_error("cannot begin migration: " + db_text(tx.error())));
    if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {}", target)); !r) {
      return fail(migration_error("setting the schema version failed: " + db_text(r.error())));
    }
    if (auto r = tx->commit(); !r) {
      return fail(migration_error("committing the schema version failed: " + db_text(r.error())));
    }
    spdlog::info("library database {} set back from schema v{} to v{}", db.path().string(), current,
                 target);
    return {};
  }
  // There are no downgrade steps, so a higher number is an error. A new SQLite file reports 0 and
  // passes, and every step up to the target then runs.
  if (current < 0 || current > target) {
    return fail(migration_error(fmt::format(
        "database schema version {} is ahead of the {} known migrations", current, target)));
  }

  spdlog::info("migrating library database {} from schema v{} to v{}", db.path().string(), current,
               target);
  auto tx = conn.transaction(TxMode::Deferred);
  if (!tx) return fail(migration_error("cannot begin migration: " + db_text(tx.error())));

  for (const auto& m : migrations) {
    // From 20 to 23 this runs 21, 22 and 23. Nothing here sorts the list, so it must already be in
    // ascending order.
    if (m.version <= current || m.version > target) continue;
    const auto started = std::chrono::steady_clock::now();
    std::string failed;
    if (auto r = conn.execute_batch(m.sql, &failed); !r) {
      return fail(migration_error(fmt::format("migration {} failed at `{}`: {}", m.version,
                                              trimmed(failed), db_text(r.error()))));
    }
    // The hook follows its step's SQL and can rely on what that SQL created.
    if (m.hook) {
      if (auto r = m.hook(*tx); !r) {
        return fail(migration_error(fmt::format("migration {} hook {} failed: {}", m.version,
                                                m.hook_name, db_text(r.error()))));
      }
    }
    spdlog::debug("migration {} took {} ms", m.version,
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count());
  }
  // The version cannot be a bound parameter of a PRAGMA; it is our own constant.
  if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {}", target)); !r) {
    return fail(migration_error("setting the schema version failed: " + db_text(r.error())));
  }
  // The number is set before this commit, so the schema and its version become visible together.
  if (auto r = tx->commit(); !r) {
    return fail(migration_error("committing the migrations failed: " + db_text(r.error())));
  }
  spdlog::info("library database at schema v{}", target);
  return {};
}

}  // namespace

Result<void> migrate_database(Database& db) { return run_migrations(db, kSchemaVersion); }

Result<void> migrate_database_to(Database& db, int target) {
  // A target below the stored version passes this check but is refused in run_migrations.
  if (target < 1 || target > kSchemaVersion) {
    return fail(migration_error(fmt::format("no migration {}", target)));
  }
  return run_migrations(db, target);
}

// Compares all pairs of informative hashes and gathers the losers in one collection; no asset row
// is changed or deleted.
Result<void> merge_near_duplicates(Tx& tx) {
  struct Row {
    std::string id;
    std::optional<std::uint64_t> hash;  // set only for informative hashes
    std::int64_t area;
    std::int64_t created_at;
  };
  auto rows = QV_TRY(tx.query_all(
      "SELECT id, phash, width, height, created_at FROM assets WHERE phash IS NOT NULL",
      [](const Statement& s) {
        Row r;
        r.id = s.get_text(0);
        auto text = s.get_text(1);
        if (media::phash_is_informative(text)) r.hash = media::parse_phash(text);
        r.area = saturating_area(s.get_i64(2), s.get_i64(3));
        r.created_at = s.get_i64(4);
        return r;
      }));

  std::vector<std::size_t> marked;
  std::vector<bool> is_marked(rows.size(), false);
  for (std::size_t a = 0; a < rows.size(); ++a) {
    if (!rows[a].hash) continue;
    const std::uint64_t ha = *rows[a].hash;
    // Marked rows stay in the comparison, so marks can chain: with areas 300, 200 and 100, the
    // first can mark the second and the second the third, even if the first and third are too far
    // apart.
    for (std::size_t b = a + 1; b < rows.size(); ++b) {
      if (!rows[b].hash) continue;
      // The XOR keeps the differing bits: 1011 against 0010 leaves 1001, a distance of 2. A
      // distance equal to the maximum still counts as a duplicate.
      if (std::popcount(ha ^ *rows[b].hash) > media::DEDUP_HAMMING_MAX) continue;
      std::size_t dup;
      // The smaller area loses, then the newer row; on a full tie it is b, the later one in the
      // query result.
      if (rows[a].area != rows[b].area) {
        dup = rows[a].area < rows[b].area ? a : b;
      } else {
        dup = rows[a].created_at > rows[b].created_at ? a : b;
      }
      if (!is_marked[dup]) {
        is_marked[dup] = true;
        marked.push_back(dup);
      }
    }
  }
  // Returning here avoids creating an empty collection.
  if (marked.empty()) return {};

  QV_TRY(
      tx.execute("INSERT INTO folders (id, name, parent_id, kind, created_at) "
                 "VALUES (?1, '已合并去重（重复）', NULL, 'collection', strftime('%s','now'))",
                 "merged_duplicates"));
  for (std::size_t i : marked) {
    QV_TRY(
        tx.execute("INSERT OR IGNORE INTO asset_collections (asset_id, folder_id, created_at) "
                   "VALUES (?1, ?2, ?3)",
                   rows[i].id, "merged_duplicates", tx.clock().unix_seconds()));
  }
  spdlog::info("collected {} near-duplicate assets into merged_duplicates", marked.size());
  return {};
}

// Adds to reference_count rather than replacing it, so running it twice on the same data would
// count everything double.
Result<void> backfill_reference_counts(Tx& tx) {
  auto payloads = QV_TRY(tx.query_all("SELECT payload FROM analyses WHERE kind = 'generation_meta'",
                                      [](const Statement& s) { return s.get_text(0); }));
  std::map<std::string, std::int64_t> counts;
  for (const auto& text : payloads) {
    // Malformed JSON gives a discarded value instead of an exception, so one bad payload is
    // skipped and the rest still count.
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    auto it = doc.find("references");
    if (it == doc.end() || !it->is_array()) continue;
    // The set counts a path once per payload: ["a","a","b"] and ["a"] give a 2 and b 1.
    std::set<std::string> paths;
    for (const auto& el : *it) {
      if (el.is_string() && !el.get_ref<const std::string&>().empty()) {
        paths.insert(el.get<std::string>());
      }
    }
    for (const auto& p : paths) ++counts[p];
  }
  if (counts.empty()) return {};
  // One pass over assets instead of one scan per path: store_path has no index, and an old
  // library can name thousands of paths.
  QV_TRY(tx.execute_batch(
      "CREATE TEMP TABLE reference_count_backfill (path TEXT PRIMARY KEY, n INTEGER NOT NULL)"));
  for (const auto& [path, n] : counts) {
    QV_TRY(
        tx.execute("INSERT INTO temp.reference_count_backfill (path, n) VALUES (?1, ?2)", path, n));
  }
  // Without the WHERE clause, assets that no payload names would get NULL, since the subquery
  // finds no row for them.
  QV_TRY(
      tx.execute("UPDATE assets SET reference_count = reference_count + "
                 "(SELECT n FROM temp.reference_count_backfill WHERE path = assets.store_path) "
                 "WHERE store_path IN (SELECT path FROM temp.reference_count_backfill)"));
  // A temp table lasts as long as its connection, so it is dropped here to keep the name free.
  QV_TRY(tx.execute_batch("DROP TABLE temp.reference_count_backfill"));
  return {};
}

}  // namespace qv::db
