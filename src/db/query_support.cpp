#include "db/query_support.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "db/migrations.h"

namespace qv::db {
namespace {

// Each answers one read or write check the library makes at scale: the newest-first pages and
// the count of visible assets (read from the index alone), the colour counts and colour pages,
// the canvas snapshot's node and edge order and the edges of one node, the stored files of one
// size that an import compares a new file against; the cycle check of a new edge, which follows
// edges by their from node and with the to node in the index never reads the table; the
// references a generation looks up by stored path; a new card's place, found from the canvas's
// right edge and the cards that feed it (without these three, filling one canvas cost the square
// of its cards); per label of the label list (polled by the page), whether it has a manual
// assignment or a rejection (without these two, each label walked all its assignments row by row
// and all rejections); the newest page of cloud Agent runs (a scan reads past every run's
// snapshot to reach its time). Names of indexes that files of earlier builds already hold are kept,
// so that IF NOT EXISTS finds them.
constexpr std::array<std::string_view, 14> kIndexes = {
    "CREATE INDEX IF NOT EXISTS qv_assets_visible_order ON assets(library_hidden, created_at "
    "DESC, id)",
    "CREATE INDEX IF NOT EXISTS qv_asset_colors_bucket_asset ON asset_colors(bucket, asset_id)",
    "CREATE INDEX IF NOT EXISTS qv_assets_not_visible ON assets(id) WHERE library_hidden IS NOT 0",
    "CREATE INDEX IF NOT EXISTS qv_canvas_nodes_order ON canvas_nodes(project_id, z_index, "
    "created_at, id)",
    "CREATE INDEX IF NOT EXISTS qv_canvas_edges_from ON canvas_edges(project_id, from_node_id)",
    "CREATE INDEX IF NOT EXISTS qv_canvas_edges_order ON canvas_edges(project_id, created_at, "
    "ordinal, id)",
    "CREATE INDEX IF NOT EXISTS qv_assets_size ON assets(size)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_edges_reach ON canvas_edges(project_id, from_node_id, "
    "to_node_id)",
    "CREATE INDEX IF NOT EXISTS idx_assets_store_path ON assets(store_path)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_edges_to ON canvas_edges(to_node_id)",
    "CREATE INDEX IF NOT EXISTS idx_canvas_nodes_right_edge ON canvas_nodes(project_id, x + width) "
    "WHERE hidden_at IS NULL",
    "CREATE INDEX IF NOT EXISTS qv_asset_tags_manual ON asset_tags(tag_id) WHERE origin = "
    "'manual'",
    "CREATE INDEX IF NOT EXISTS qv_local_tag_rejections_tag ON local_tag_rejections(tag_id)",
    "CREATE INDEX IF NOT EXISTS qv_cloud_agent_runs_created ON cloud_agent_runs(created_at)",
};

// Helper tables of the rules below, with their indexes.
constexpr std::array<std::string_view, 2> kHelperTables = {
    R"sql(CREATE TABLE IF NOT EXISTS generation_record_sessions (
  analysis_id TEXT PRIMARY KEY,
  session_id NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS idx_generation_record_sessions_session ON "
    "generation_record_sessions(session_id)",
};

// A row for every generation record with a session id, as the history reads it (none for a
// payload that does not parse); a row left over only widens what the history then checks.
std::vector<std::string> generation_record_session_triggers() {
  return {
      R"sql(CREATE TRIGGER generation_record_sessions_insert AFTER INSERT ON analyses
WHEN NEW.kind = 'generation_meta' AND NEW.id IS NOT NULL BEGIN
  INSERT OR REPLACE INTO generation_record_sessions (analysis_id, session_id)
    SELECT NEW.id, s FROM (SELECT CASE WHEN json_valid(NEW.payload)
      THEN json_extract(NEW.payload, '$.session_id') END AS s) WHERE s IS NOT NULL;
END)sql",
      R"sql(CREATE TRIGGER generation_record_sessions_update AFTER UPDATE OF id, kind, payload ON analyses
BEGIN
  DELETE FROM generation_record_sessions WHERE analysis_id IN (OLD.id, NEW.id);
  INSERT INTO generation_record_sessions (analysis_id, session_id)
    SELECT NEW.id, s FROM (SELECT CASE WHEN json_valid(NEW.payload)
      THEN json_extract(NEW.payload, '$.session_id') END AS s)
    WHERE NEW.kind = 'generation_meta' AND NEW.id IS NOT NULL AND s IS NOT NULL;
END)sql",
      R"sql(CREATE TRIGGER generation_record_sessions_delete AFTER DELETE ON analyses BEGIN
  DELETE FROM generation_record_sessions WHERE analysis_id = OLD.id;
END)sql",
  };
}

std::vector<std::string> edge_triggers() { return {canvas_edge_trigger_by_card_ids()}; }

// A set of triggers installed together, and what must hold before they take over: the rows they
// would have kept, had they always been there.
struct Rules {
  std::string_view what;  // for the log
  std::vector<std::string> (*statements)();
  std::string_view kept_table;  // a table only these rules keep; missing means rebuild
  std::string_view before;
};
const std::array<Rules, 3> kRules = {
    Rules{"colour rules", &colour_owner_triggers, "",
          "DELETE FROM asset_colors WHERE NOT EXISTS (SELECT 1 FROM assets WHERE id = "
          "asset_colors.asset_id)"},
    Rules{"edge trigger", &edge_triggers, "", ""},
    Rules{"generation record sessions", &generation_record_session_triggers,
          "generation_record_sessions",
          "DELETE FROM generation_record_sessions; INSERT INTO generation_record_sessions "
          "(analysis_id, session_id) SELECT id, s FROM (SELECT id, CASE WHEN json_valid(payload) "
          "THEN json_extract(payload, '$.session_id') END AS s FROM analyses WHERE kind = "
          "'generation_meta' AND id IS NOT NULL) WHERE s IS NOT NULL"},
};

constexpr std::string_view kTable =
    "CREATE TABLE asset_search_text (asset_id TEXT PRIMARY KEY, risky INTEGER NOT NULL, body TEXT "
    "NOT NULL)";

// The search's seven places, gathered per asset with the same joins and conditions. Caption
// payloads are only opened when they parse. Section bodies are taken as every "body" member
// anywhere under "$.sections" (one walk instead of a parse per section); the extra values only
// widen the text. `risky`: a payload that does not parse, or a value that the search's json_each
// yields for "$.sections" that is a string or a number, which its json_extract would parse.
constexpr std::string_view kValues =
    "a.id AS id, EXISTS(SELECT 1 FROM analyses an WHERE an.asset_id = a.id AND an.kind = 'caption' "
    "AND "
    "(typeof(an.payload) <> 'text' OR NOT json_valid(an.payload) OR EXISTS(SELECT 1 FROM "
    "json_each(CASE WHEN typeof(an.payload) = 'text' AND json_valid(an.payload) THEN an.payload "
    "ELSE '{}' END, '$.sections') s WHERE s.type NOT IN ('object', 'array', 'null', 'true', "
    "'false')))) AS risky, coalesce(a.name || char(10), '') || coalesce(a.source_url || char(10), "
    "'') || coalesce((SELECT group_concat(t.name, char(10)) FROM asset_tags at JOIN tags t ON t.id "
    "= at.tag_id WHERE at.asset_id = a.id) || char(10), '') || coalesce((SELECT "
    "group_concat(pm.body, char(10)) FROM asset_prompts ap JOIN prompts pm ON pm.id = "
    "ap.prompt_id WHERE ap.asset_id = a.id) || char(10), '') || coalesce((SELECT "
    "group_concat(s.value, char(10)) FROM analyses an, json_tree(CASE WHEN typeof(an.payload) = "
    "'text' AND json_valid(an.payload) THEN an.payload ELSE '{}' END, '$.sections') s WHERE "
    "an.asset_id = a.id AND an.kind = 'caption' AND s.key = 'body') || char(10), '') || "
    "coalesce((SELECT group_concat(f.name, char(10)) FROM folders f WHERE f.id = a.folder_id) || "
    "char(10), '') || coalesce((SELECT group_concat(pr.name, char(10)) FROM project_assets pa "
    "JOIN projects pr ON pr.id = pa.project_id WHERE pa.asset_id = a.id), '') AS body";

// LIKE stops reading at a NUL byte, so a value holding one could hide what follows it.
std::string insert_rows(std::string_view ids) {
  return fmt::format(
      "INSERT INTO asset_search_text (asset_id, risky, body) SELECT id, risky OR instr(body, "
      "char(0)) > 0, body FROM (SELECT {} FROM assets a WHERE a.id IS NOT NULL{})",
      kValues, ids.empty() ? std::string() : fmt::format(" AND a.id IN ({})", ids));
}

// Each trigger rewrites the rows of the assets whose values its write may have changed. The
// rows are deleted and inserted rather than replaced: a conflict clause inside a trigger gives
// way to the firing statement's.
struct Trigger {
  std::string_view name, event, ids;
};
constexpr std::array kTriggers = {
    Trigger{"assets_i", "AFTER INSERT ON assets", "SELECT NEW.id"},
    Trigger{"assets_d", "AFTER DELETE ON assets", "SELECT OLD.id"},
    Trigger{"assets_u", "AFTER UPDATE OF id, name, source_url, folder_id ON assets",
            "SELECT OLD.id UNION ALL SELECT NEW.id"},
    Trigger{"asset_tags_i", "AFTER INSERT ON asset_tags", "SELECT NEW.asset_id"},
    Trigger{"asset_tags_d", "AFTER DELETE ON asset_tags", "SELECT OLD.asset_id"},
    Trigger{"asset_tags_u", "AFTER UPDATE ON asset_tags",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"tags_i", "AFTER INSERT ON tags",
            "SELECT asset_id FROM asset_tags WHERE tag_id = NEW.id"},
    Trigger{"tags_d", "AFTER DELETE ON tags",
            "SELECT asset_id FROM asset_tags WHERE tag_id = OLD.id"},
    Trigger{"tags_u", "AFTER UPDATE OF id, name ON tags",
            "SELECT asset_id FROM asset_tags WHERE tag_id IN (OLD.id, NEW.id)"},
    Trigger{"asset_prompts_i", "AFTER INSERT ON asset_prompts", "SELECT NEW.asset_id"},
    Trigger{"asset_prompts_d", "AFTER DELETE ON asset_prompts", "SELECT OLD.asset_id"},
    Trigger{"asset_prompts_u", "AFTER UPDATE ON asset_prompts",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"prompts_i", "AFTER INSERT ON prompts",
            "SELECT asset_id FROM asset_prompts WHERE prompt_id = NEW.id"},
    Trigger{"prompts_d", "AFTER DELETE ON prompts",
            "SELECT asset_id FROM asset_prompts WHERE prompt_id = OLD.id"},
    Trigger{"prompts_u", "AFTER UPDATE OF id, body ON prompts",
            "SELECT asset_id FROM asset_prompts WHERE prompt_id IN (OLD.id, NEW.id)"},
    Trigger{"analyses_i", "AFTER INSERT ON analyses", "SELECT NEW.asset_id"},
    Trigger{"analyses_d", "AFTER DELETE ON analyses", "SELECT OLD.asset_id"},
    Trigger{"analyses_u", "AFTER UPDATE ON analyses",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"folders_i", "AFTER INSERT ON folders",
            "SELECT id FROM assets WHERE folder_id = NEW.id"},
    Trigger{"folders_d", "AFTER DELETE ON folders",
            "SELECT id FROM assets WHERE folder_id = OLD.id"},
    Trigger{"folders_u", "AFTER UPDATE OF id, name ON folders",
            "SELECT id FROM assets WHERE folder_id IN (OLD.id, NEW.id)"},
    Trigger{"project_assets_i", "AFTER INSERT ON project_assets", "SELECT NEW.asset_id"},
    Trigger{"project_assets_d", "AFTER DELETE ON project_assets", "SELECT OLD.asset_id"},
    Trigger{"project_assets_u", "AFTER UPDATE ON project_assets",
            "SELECT OLD.asset_id UNION ALL SELECT NEW.asset_id"},
    Trigger{"projects_i", "AFTER INSERT ON projects",
            "SELECT asset_id FROM project_assets WHERE project_id = NEW.id"},
    Trigger{"projects_d", "AFTER DELETE ON projects",
            "SELECT asset_id FROM project_assets WHERE project_id = OLD.id"},
    Trigger{"projects_u", "AFTER UPDATE OF id, name ON projects",
            "SELECT asset_id FROM project_assets WHERE project_id IN (OLD.id, NEW.id)"},
};

constexpr std::string_view kTriggerPrefix = "asset_search_text_";

// No row for anything but an asset with an id: with the triggers above, the table then holds one
// row per such asset and nothing else, so equal counts prove that none is missing. The triggers
// above only ever write rows of assets that exist.
constexpr std::array<std::string_view, 2> kGuards = {
    "CREATE TRIGGER asset_search_text_guard_i BEFORE INSERT ON asset_search_text WHEN NOT "
    "EXISTS(SELECT 1 FROM assets WHERE id = NEW.asset_id) BEGIN SELECT RAISE(ABORT, 'search text "
    "row without its asset'); END",
    "CREATE TRIGGER asset_search_text_guard_u BEFORE UPDATE OF asset_id ON asset_search_text "
    "WHEN NOT EXISTS(SELECT 1 FROM assets WHERE id = NEW.asset_id) BEGIN SELECT RAISE(ABORT, "
    "'search text row without its asset'); END",
};

std::string guard_name(std::string_view sql) {
  constexpr std::string_view kCreate = "CREATE TRIGGER ";
  return std::string(sql.substr(kCreate.size(), sql.find(' ', kCreate.size()) - kCreate.size()));
}

// Whether every trigger of `wanted` is stored with exactly its text.
Result<bool> triggers_current(DbConn& conn, const std::vector<std::string>& wanted) {
  for (const auto& sql : wanted) {
    auto stored = QV_TRY(conn.query_all(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
        [](const Statement& s) { return s.get_opt_text(0).value_or(""); }, guard_name(sql)));
    if (stored.size() != 1 || stored.front() != sql) return false;
  }
  return true;
}

// The speed support, inside the caller's transaction.
Result<void> install_speed_objects(DbConn& conn) {
  for (auto sql : kIndexes) QV_TRY(conn.execute_batch(std::string(sql)));
  // A helper table made just now is empty: its rules must fill it whatever their state.
  std::array<bool, kRules.size()> table_there{};
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    table_there[i] =
        kRules[i].kept_table.empty() || QV_TRY(table_exists(conn, kRules[i].kept_table));
  }
  for (auto sql : kHelperTables) QV_TRY(conn.execute_batch(std::string(sql)));
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    const Rules& rules = kRules[i];
    const auto wanted = rules.statements();
    if (table_there[i] && QV_TRY(triggers_current(conn, wanted))) continue;
    // Names of our own making, never input.
    for (const auto& sql : wanted) {
      QV_TRY(conn.execute_batch("DROP TRIGGER IF EXISTS \"" + guard_name(sql) + "\""));
    }
    if (!rules.before.empty()) QV_TRY(conn.execute_batch(std::string(rules.before)));
    for (const auto& sql : wanted) QV_TRY(conn.execute_batch(sql));
    spdlog::info("{} installed", rules.what);
  }
  return {};
}

std::string trigger_sql(const Trigger& t) {
  return fmt::format(
      "CREATE TRIGGER {}{} {} BEGIN DELETE FROM asset_search_text WHERE asset_id IN ({}); {}; END",
      kTriggerPrefix, t.name, t.event, t.ids, insert_rows(t.ids));
}

// Whether the table and exactly our triggers are in place as written here.
Result<bool> search_text_current(DbConn& conn) {
  auto rows = QV_TRY(conn.query_all(
      "SELECT type, name, sql FROM sqlite_master WHERE (type = 'table' AND name = "
      "'asset_search_text') OR (type = 'trigger' AND name LIKE 'asset\\_search\\_text\\_%' ESCAPE "
      "'\\')",
      [](const Statement& s) { return std::pair(s.get_text(1), s.get_opt_text(2).value_or("")); }));
  std::map<std::string, std::string> current(rows.begin(), rows.end());
  if (current.size() != kTriggers.size() + kGuards.size() + 1) return false;
  if (current["asset_search_text"] != kTable) return false;
  for (const auto& t : kTriggers) {
    auto it = current.find(std::string(kTriggerPrefix) + std::string(t.name));
    if (it == current.end() || it->second != trigger_sql(t)) return false;
  }
  for (auto g : kGuards) {
    auto it = current.find(guard_name(g));
    if (it == current.end() || it->second != g) return false;
  }
  return true;
}

Result<void> rebuild_search_text(DbConn& conn) {
  auto names =
      QV_TRY(conn.query_all("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                            "'asset\\_search\\_text\\_%' ESCAPE '\\'",
                            [](const Statement& s) { return s.get_text(0); }));
  // Names of our own making (the prefix above), never input.
  for (const auto& n : names) QV_TRY(conn.execute_batch("DROP TRIGGER \"" + n + "\""));
  QV_TRY(conn.execute_batch("DROP TABLE IF EXISTS asset_search_text"));
  QV_TRY(conn.execute_batch(std::string(kTable)));
  for (const auto& t : kTriggers) QV_TRY(conn.execute_batch(trigger_sql(t)));
  QV_TRY(conn.execute_batch(insert_rows("")));
  for (auto g : kGuards) QV_TRY(conn.execute_batch(std::string(g)));
  return {};
}

Result<FileStamp> file_stamp(DbConn& conn) {
  FileStamp stamp;
  stamp.data_version = QV_TRY(conn.query_value<std::int64_t>("PRAGMA data_version"));
  stamp.schema_version = QV_TRY(conn.query_value<std::int64_t>("PRAGMA schema_version"));
  stamp.total_changes = sqlite3_total_changes64(conn.raw());
  return stamp;
}

}  // namespace

Result<bool> search_text_covers_every_asset(DbConn& conn) {
  // Every search asks; the answer only changes with the file.
  std::optional<KeptVerdict>& kept = conn.kept_search_coverage();
  // Inside a transaction with writes of its own, a rollback would undo what the answer describes
  // without moving the stamp: such an answer is worked out and not kept.
  const bool keep = sqlite3_txn_state(conn.raw(), "main") != SQLITE_TXN_WRITE;
  FileStamp stamp;
  if (keep) {
    // Read before the answer: a change between the two only makes the kept stamp older.
    stamp = QV_TRY(file_stamp(conn));
    if (kept && kept->stamp == stamp) return kept->value;
  }
  bool covered = QV_TRY(search_text_current(conn));
  if (covered) {
    // Rows come and go with their assets, one row per id; equal counts mean no row is missing.
    covered = QV_TRY(conn.query_value<bool>(
        "SELECT (SELECT COUNT(*) FROM asset_search_text) = (SELECT COUNT(*) FROM assets WHERE id "
        "IS NOT NULL)"));
  }
  if (keep) kept = KeptVerdict{stamp, covered};
  return covered;
}

std::vector<std::string> query_support_statements() {
  std::vector<std::string> out(kIndexes.begin(), kIndexes.end());
  out.emplace_back(kTable);
  for (const auto& t : kTriggers) out.push_back(trigger_sql(t));
  out.insert(out.end(), kGuards.begin(), kGuards.end());
  return out;
}

std::vector<std::string> colour_owner_triggers() {
  return {
      "CREATE TRIGGER asset_colors_owner_insert BEFORE INSERT ON asset_colors\n"
      "WHEN NOT EXISTS (SELECT 1 FROM assets WHERE id = NEW.asset_id) BEGIN\n"
      "  SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed');\n"
      "END",
      "CREATE TRIGGER asset_colors_owner_update BEFORE UPDATE OF asset_id ON asset_colors\n"
      "WHEN NOT EXISTS (SELECT 1 FROM assets WHERE id = NEW.asset_id) BEGIN\n"
      "  SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed');\n"
      "END",
      "CREATE TRIGGER asset_colors_owner_rename BEFORE UPDATE OF id ON assets\n"
      "WHEN OLD.id IS NOT NEW.id AND EXISTS (SELECT 1 FROM asset_colors WHERE asset_id = OLD.id)"
      " BEGIN\n"
      "  SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed');\n"
      "END",
      "CREATE TRIGGER asset_colors_owner_delete AFTER DELETE ON assets BEGIN\n"
      "  DELETE FROM asset_colors WHERE asset_id = OLD.id;\n"
      "END",
  };
}

Result<void> install_speed_support(Database& db) {
  auto conn = db.lock();
  const auto version = QV_TRY(conn.query_value<std::int64_t>("PRAGMA user_version"));
  if (version != kSchemaVersion) return {};
  auto tx = QV_TRY(conn.transaction(TxMode::Immediate));
  QV_TRY(install_speed_objects(conn));
  return tx.commit();
}

Result<void> install_query_support(Database& db) {
  auto conn = db.lock();
  const auto version = QV_TRY(conn.query_value<std::int64_t>("PRAGMA user_version"));
  if (version != kSchemaVersion) return {};
  auto tx = QV_TRY(conn.transaction(TxMode::Immediate));
  QV_TRY(install_speed_objects(conn));
  const bool rebuild = !QV_TRY(search_text_current(conn));
  if (rebuild) QV_TRY(rebuild_search_text(conn));
  QV_TRY(tx.commit());
  if (rebuild) spdlog::info("search text of {} rebuilt", db.path().string());
  return {};
}

}  // namespace qv::db
