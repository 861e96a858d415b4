#include "core/library/search_text.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

namespace qv::core::library {
namespace {

constexpr std::string_view kTables = R"sql(
CREATE TEMP TABLE IF NOT EXISTS qv_search_text (
  asset_rowid INTEGER PRIMARY KEY, asset_id TEXT, risky INTEGER NOT NULL, body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS temp.qv_search_text_asset ON qv_search_text (asset_id);
CREATE TEMP TABLE IF NOT EXISTS qv_search_stale (asset_id);
CREATE INDEX IF NOT EXISTS temp.qv_search_stale_asset ON qv_search_stale (asset_id);
CREATE TEMP TABLE IF NOT EXISTS qv_search_state (
  id INTEGER PRIMARY KEY, data_version INTEGER, complete INTEGER NOT NULL DEFAULT 0,
  built_through, next_through);
)sql";

// Each trigger notes the assets whose searchable values its write may have changed. The note table
// has no key on purpose: a conflict clause inside a trigger gives way to the firing statement's
// (a cascade from a folder delete aborts on it), so repeats are simply kept.
struct Trigger {
  std::string_view name, event, ids;
};
constexpr std::array kTriggers = {
    Trigger{"assets_i", "AFTER INSERT ON main.assets", "SELECT NEW.id"},
    Trigger{"assets_d", "AFTER DELETE ON main.assets", "SELECT OLD.id"},
    Trigger{"assets_u", "AFTER UPDATE OF id, name, source_url, folder_id ON main.assets",
            "SELECT OLD.id UNION ALL SELECT NEW.id"},
    Trigger{"asset_tags_i", "AFTER INSERT ON main.asset_tags", "SELECT NEW.asset_id"},
    Trigger{"asset_tags_d", "AFTER DELETE ON main.asset_tags", "SELECT OLD.asset_id"},
    Trigger{"asset_tags_u", "AFTER UPDATE ON main.asset_tags",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"tags_i", "AFTER INSERT ON main.tags",
            "SELECT asset_id FROM asset_tags WHERE tag_id = NEW.id"},
    Trigger{"tags_d", "AFTER DELETE ON main.tags",
            "SELECT asset_id FROM asset_tags WHERE tag_id = OLD.id"},
    Trigger{"tags_u", "AFTER UPDATE OF id, name ON main.tags",
            "SELECT asset_id FROM asset_tags WHERE tag_id IN (OLD.id, NEW.id)"},
    Trigger{"asset_prompts_i", "AFTER INSERT ON main.asset_prompts", "SELECT NEW.asset_id"},
    Trigger{"asset_prompts_d", "AFTER DELETE ON main.asset_prompts", "SELECT OLD.asset_id"},
    Trigger{"asset_prompts_u", "AFTER UPDATE ON main.asset_prompts",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"prompts_i", "AFTER INSERT ON main.prompts",
            "SELECT asset_id FROM asset_prompts WHERE prompt_id = NEW.id"},
    Trigger{"prompts_d", "AFTER DELETE ON main.prompts",
            "SELECT asset_id FROM asset_prompts WHERE prompt_id = OLD.id"},
    Trigger{"prompts_u", "AFTER UPDATE OF id, body ON main.prompts",
            "SELECT asset_id FROM asset_prompts WHERE prompt_id IN (OLD.id, NEW.id)"},
    Trigger{"analyses_i", "AFTER INSERT ON main.analyses", "SELECT NEW.asset_id"},
    Trigger{"analyses_d", "AFTER DELETE ON main.analyses", "SELECT OLD.asset_id"},
    Trigger{"analyses_u", "AFTER UPDATE ON main.analyses",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"folders_i", "AFTER INSERT ON main.folders",
            "SELECT id FROM assets WHERE folder_id = NEW.id"},
    Trigger{"folders_d", "AFTER DELETE ON main.folders",
            "SELECT id FROM assets WHERE folder_id = OLD.id"},
    Trigger{"folders_u", "AFTER UPDATE OF id, name ON main.folders",
            "SELECT id FROM assets WHERE folder_id IN (OLD.id, NEW.id)"},
    Trigger{"project_assets_i", "AFTER INSERT ON main.project_assets", "SELECT NEW.asset_id"},
    Trigger{"project_assets_d", "AFTER DELETE ON main.project_assets", "SELECT OLD.asset_id"},
    Trigger{"project_assets_u", "AFTER UPDATE ON main.project_assets",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"projects_i", "AFTER INSERT ON main.projects",
            "SELECT asset_id FROM project_assets WHERE project_id = NEW.id"},
    Trigger{"projects_d", "AFTER DELETE ON main.projects",
            "SELECT asset_id FROM project_assets WHERE project_id = OLD.id"},
    Trigger{"projects_u", "AFTER UPDATE OF id, name ON main.projects",
            "SELECT asset_id FROM project_assets WHERE project_id IN (OLD.id, NEW.id)"},
};

// The values the search's term clause tests, gathered per asset with the same joins and
// conditions. Caption payloads are only opened when they parse. The section bodies are taken as
// every "body" member anywhere under "$.sections" (one walk instead of a parse per section); the
// extra values only widen the text. `risky`: a payload that does not parse, or a value that the
// search's json_each yields for "$.sections" that is a string or a number, which its json_extract
// would parse. (Only key, value and type are read: path columns are costly to make.)
constexpr std::string_view kValues =
    "SELECT a.rowid, a.id, EXISTS(SELECT 1 FROM analyses an WHERE an.asset_id = a.id AND an.kind = "
    "'caption' AND (typeof(an.payload) <> 'text' OR NOT json_valid(an.payload) OR EXISTS(SELECT "
    "1 FROM json_each(CASE WHEN typeof(an.payload) = 'text' AND json_valid(an.payload) THEN "
    "an.payload ELSE '{}' END, '$.sections') s WHERE s.type NOT IN ('object', 'array', 'null', "
    "'true', 'false')))), "
    "a.name, a.source_url, "
    "(SELECT group_concat(t.name, char(10)) FROM asset_tags at JOIN tags t ON t.id = at.tag_id "
    "WHERE at.asset_id = a.id), "
    "(SELECT group_concat(pm.body, char(10)) FROM asset_prompts ap JOIN prompts pm ON pm.id = "
    "ap.prompt_id WHERE ap.asset_id = a.id), "
    "(SELECT group_concat(s.value, char(10)) FROM analyses an, json_tree(CASE WHEN "
    "typeof(an.payload) = 'text' AND json_valid(an.payload) THEN an.payload ELSE '{}' END, "
    "'$.sections') s WHERE an.asset_id = a.id AND an.kind = 'caption' AND s.key = 'body'), "
    "(SELECT group_concat(f.name, char(10)) FROM folders f WHERE f.id = a.folder_id), "
    "(SELECT group_concat(pr.name, char(10)) FROM project_assets pa JOIN projects pr ON pr.id = "
    "pa.project_id WHERE pa.asset_id = a.id) "
    "FROM assets a WHERE a.id IS NOT NULL";

Result<bool> objects_complete(db::DbConn& conn) {
  const auto triggers = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name LIKE "
      "'qv\\_search\\_%' ESCAPE '\\'"));
  const auto tables = QV_TRY(conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_temp_master WHERE type = 'table' AND name IN "
      "('qv_search_text', 'qv_search_stale', 'qv_search_state')"));
  return triggers == static_cast<std::int64_t>(kTriggers.size()) && tables == 3;
}

Result<void> create_objects(db::DbConn& conn) {
  auto names = QV_TRY(
      conn.query_all("SELECT name FROM sqlite_temp_master WHERE type = 'trigger' AND name LIKE "
                     "'qv\\_search\\_%' ESCAPE '\\'",
                     [](const db::Statement& s) { return s.get_text(0); }));
  // The names come from our own list (see below), never from input.
  for (const auto& n : names) QV_TRY(conn.execute_batch("DROP TRIGGER temp." + n));
  QV_TRY(conn.execute_batch(kTables));
  for (const auto& t : kTriggers) {
    QV_TRY(
        conn.execute_batch(fmt::format("CREATE TEMP TRIGGER qv_search_{} {} BEGIN INSERT INTO "
                                       "qv_search_stale (asset_id) SELECT * FROM ({}); END",
                                       t.name, t.event, t.ids)));
  }
  return {};
}

// Writes the rows of the assets the statement yields (replacing older rows).
Result<std::int64_t> write_rows(db::DbConn& conn, db::Statement& values) {
  auto insert = QV_TRY(conn.prepare_cached(
      "INSERT OR REPLACE INTO temp.qv_search_text (asset_rowid, asset_id, risky, body) VALUES "
      "(?1, ?2, ?3, ?4)"));
  std::string body;
  std::int64_t n = 0;
  while (QV_TRY(values.step())) {
    body.clear();
    for (int col = 3; col < 10; ++col) {
      if (values.is_null(col)) continue;
      body += values.get_text(col);
      body += '\n';
    }
    // LIKE stops reading at a NUL byte; one inside a value must not hide the values after it.
    std::replace(body.begin(), body.end(), '\0', '\n');
    // The id as stored, whatever its type, so that the search's IN test compares like with like.
    insert.bind(1, values.get_i64(0));
    sqlite3_bind_value(insert.raw(), 2, sqlite3_column_value(values.raw(), 1));
    insert.bind(3, values.get_i64(2));
    insert.bind(4, std::string_view(body));
    QV_TRY(insert.step());
    insert.reset();
    ++n;
  }
  return n;
}

}  // namespace

Result<void> refresh_search_text(db::DbConn& conn, const SearchTextBudget& budget) {
  const auto started = std::chrono::steady_clock::now();
  const auto version = QV_TRY(conn.query_value<std::int64_t>("PRAGMA data_version"));
  const bool created = !QV_TRY(objects_complete(conn));
  auto tx = QV_TRY(conn.transaction(db::TxMode::Deferred));
  bool restart = created;
  if (created) {
    QV_TRY(create_objects(conn));
  } else {
    auto seen =
        QV_TRY(conn.query_optional("SELECT data_version FROM temp.qv_search_state WHERE id = 1",
                                   [](const db::Statement& s) { return s.get_i64(0); }));
    // Another connection wrote to the file: our triggers did not see it.
    restart = !seen || *seen != version;
  }
  if (restart) {
    // Assets without a row are never ruled out; the rows come back in id order below.
    QV_TRY(
        conn.execute_batch("DELETE FROM temp.qv_search_text; DELETE FROM temp.qv_search_stale;"
                           "DELETE FROM temp.qv_search_state;"));
  }
  QV_TRY(conn.execute(
      "INSERT INTO temp.qv_search_state (id, data_version) VALUES (1, ?1) ON CONFLICT (id) DO "
      "UPDATE SET data_version = excluded.data_version",
      version));

  std::int64_t rewritten = 0;
  auto rewrite = [&](const std::string& ids) -> Result<void> {
    QV_TRY(conn.execute_batch("DELETE FROM temp.qv_search_text WHERE asset_id IN " + ids));
    auto values = QV_TRY(conn.prepare(std::string(kValues) + " AND a.id IN " + ids));
    rewritten += QV_TRY(write_rows(conn, values));
    return {};
  };
  const auto chunk = static_cast<std::int64_t>(budget.chunk);
  do {
    // Changes noted since their rows were written, oldest first.
    auto last = QV_TRY(conn.query_optional(
        "SELECT max(r) FROM (SELECT rowid AS r FROM temp.qv_search_stale ORDER BY rowid LIMIT ?1)",
        [](const db::Statement& s) { return s.get_opt_i64(0); }, chunk));
    if (last && *last) {
      QV_TRY(rewrite(
          fmt::format("(SELECT asset_id FROM temp.qv_search_stale WHERE rowid <= {})", **last)));
      QV_TRY(conn.execute("DELETE FROM temp.qv_search_stale WHERE rowid <= ?1", **last));
      continue;
    }
    // Then the assets that have no row yet, in id order.
    if (QV_TRY(conn.query_value<bool>("SELECT complete FROM temp.qv_search_state WHERE id = 1"))) {
      break;
    }
    QV_TRY(conn.execute(
        "UPDATE temp.qv_search_state SET next_through = (SELECT max(i) FROM (SELECT a.id AS i "
        "FROM assets a WHERE a.id IS NOT NULL AND (built_through IS NULL OR a.id > "
        "built_through) ORDER BY a.id LIMIT ?1)) WHERE id = 1",
        chunk));
    QV_TRY(rewrite(
        "(SELECT a2.id FROM assets a2, temp.qv_search_state s2 WHERE s2.id = 1 AND a2.id IS NOT "
        "NULL AND (s2.built_through IS NULL OR a2.id > s2.built_through) AND a2.id <= "
        "s2.next_through)"));
    QV_TRY(conn.execute_batch(
        "UPDATE temp.qv_search_state SET built_through = next_through, complete = next_through "
        "IS NULL WHERE id = 1"));
  } while (std::chrono::steady_clock::now() - started < budget.time);
  QV_TRY(tx.commit());
  if (rewritten) spdlog::debug("search text rewritten for {} assets", rewritten);
  return {};
}

}  // namespace qv::core::library
