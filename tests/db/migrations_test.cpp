/*
 * Checks that a library database reaches the current schema without losing data, whatever version
 * its file starts at. Most tests build a file at an older version through open_at_version, fill it
 * with rows, run migrate_database or open_library_database, and compare query results with exact
 * strings. Refused or failed runs are checked for their error and for a version number that stays
 * as it was. Several tests close the connection by ending an inner block before the sqlite3
 * program inspects the file, so the block boundaries are part of the test. The speed objects are
 * listed apart from the schema because opening a library adds them while its version stays 44.
 */
#include "db/migrations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "common/build_paths.h"
#include "db/query_support.h"
#include "db/search_index_rows.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::count;
using test::exec;
using test::ScratchDir;
using test::text;

// The refusal shown for a development database, with {} where the version goes. It tells the user
// to discard that copy and rebuild from the backup taken at schema v20. The tests compare the
// whole sentence, so any change of wording in the program must be repeated here.
const char* const kDevSchemaText =
    "检测到未发布的一画板一会话开发库 schema v{}；请丢弃该开发副本，并从 schema v20 的 SQLite "
    "Online Backup 重建项目画板库";

// Replaces the two characters of the placeholder with the number, so 21 gives "schema v21". The
// placeholder must stay in the text: without it find returns npos and replace throws out_of_range.
std::string dev_schema_text(int v) {
  std::string s = kDevSchemaText;
  return s.replace(s.find("{}"), 2, std::to_string(v));
}

// Reads the number SQLite keeps in the database header, which is where the migrations record how
// far a file has come.
std::int64_t user_version(Database& db) { return count(db, "PRAGMA user_version"); }

// A small canvas, colour rows (two of an asset that is gone) and generation records with and
// without a session id as the history reads it.
const char* const kCanvasColoursAndRecords = R"sql(
      INSERT INTO projects (id, name, workspace_path, workspace_key, created_at)
        VALUES ('P', 'p', '/w', 'k', 1);
      INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at)
        VALUES ('T', 'P', 't', 'direct', 1, 1);
      INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json, x,
        y, width, height, created_at, updated_at) VALUES
        ('p1', 'P', 'T', 'prompt', NULL, NULL, '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
        ('o1', 'P', 'T', 'asset', NULL, 'output', '{"schema_version":1,"snapshot":{}}', 0, 0, 1,
          1, 1, 1),
        ('p2', 'P', 'T', 'prompt', NULL, NULL, '{"schema_version":1}', 0, 0, 1, 1, 1, 1);
      INSERT INTO canvas_edges VALUES ('e1', 'P', 'T', 'p1', 'o1', 'produced', 0, 1),
        ('e2', 'P', 'T', 'o1', 'p2', 'continued', 0, 1);
      INSERT INTO assets (id, name) VALUES ('A1', 'a');
      INSERT INTO asset_colors VALUES ('A1', 'red');
      INSERT INTO analyses (id, asset_id, kind, payload) VALUES
        ('g1', 'A1', 'generation_meta', '{"session_id":"S1"}'),
        ('g2', 'A1', 'generation_meta', 'not json'),
        ('g3', 'A1', 'generation_meta', '{"session_id":7}'),
        ('g4', 'A1', 'generation_meta', '{"prompt":"p"}'),
        ('c1', 'A1', 'caption', '{"session_id":"S1"}');
      PRAGMA foreign_keys=OFF;
      INSERT INTO asset_colors VALUES ('gone', 'red'), ('gone', 'blue');
      PRAGMA foreign_keys=ON;
)sql";

// The names of what the program adds to a library at open for speed.
const char* const kSpeedObjects[][2] = {
    {"index", "qv_assets_visible_order"},
    {"index", "qv_asset_colors_bucket_asset"},
    {"index", "qv_canvas_edges_from"},
    {"index", "idx_canvas_edges_reach"},
    {"index", "idx_assets_store_path"},
    {"index", "idx_canvas_edges_to"},
    {"index", "idx_canvas_nodes_right_edge"},
    {"table", "generation_record_sessions"},
    {"index", "idx_generation_record_sessions_session"},
    {"trigger", "generation_record_sessions_insert"},
    {"trigger", "generation_record_sessions_update"},
    {"trigger", "generation_record_sessions_delete"},
    {"trigger", "asset_colors_owner_insert"},
    {"trigger", "asset_colors_owner_update"},
    {"trigger", "asset_colors_owner_rename"},
    {"trigger", "asset_colors_owner_delete"},
};

// Returns the names of the absent objects, each followed by a space, so an empty string means all
// are there. Comparing with "" makes a failing test print exactly which ones are missing.
std::string missing_speed_objects(Database& db) {
  std::string missing;
  for (const auto& [type, name] : kSpeedObjects) {
    // Type and name are joined into the SQL without quoting, which works because the list above
    // holds plain identifiers. Matching the type too means that an index under a trigger's name
    // does not count.
    if (count(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = '") + type +
                      "' AND name = '" + name + "'") != 1) {
      missing += std::string(name) + " ";
    }
  }
  return missing;
}

// The batches that earlier builds of the program ran as migrations 45, 46 and 47, as they wrote
// them (the fixture is their text, taken from such a build).
std::map<int, std::string> own_speed_migrations() {
  // A file that cannot be opened raises nothing here: the first getline fails and the map comes
  // back empty. Callers therefore assert that there are three batches before they use them.
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/tests/fixtures/library_db/speed-migrations.sql");
  std::map<int, std::string> out;
  // Zero means that no heading has been met yet, so any text ahead of the first heading is
  // dropped.
  int current = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("-- migration ")) {
      // The heading prefix is 13 characters long, so substr(13) starts at the number, and stoi
      // stops at the first character that is not a digit.
      current = std::stoi(line.substr(13));
    } else if (current != 0) {
      // getline strips the line end. Putting it back keeps a "--" comment in the SQL from
      // swallowing the statement on the next line.
      out[current] += line + "\n";
    }
  }
  return out;
}

// The real sqlite3 program agrees that the closed file is a sound, current, WAL database.
void expect_shell_healthy(const std::filesystem::path& file) {
  // Call this after the block that owns the connection has ended, since the report is about a
  // closed file.
  auto rep = testing::sqlite_shell_report(file);
  EXPECT_EQ(rep.user_version, std::to_string(kSchemaVersion));
  // WAL mode is stored in the file itself, so another program sees it without setting it first.
  EXPECT_EQ(rep.journal_mode, "wal");
  EXPECT_EQ(rep.integrity, "ok");
  EXPECT_EQ(rep.foreign_keys, "");
}

// The versions must run from 1 without a gap or repeat, so that entry i holds version i + 1 and
// the length of the list equals the current version.
TEST(Migrations, ListHasOneNumberedEntryPerVersionWithTwoHooks) {
  auto list = build_migrations();
  ASSERT_EQ(list.size(), static_cast<std::size_t>(db::kSchemaVersion));
  ASSERT_EQ(list.size(), static_cast<std::size_t>(kSchemaVersion));
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, static_cast<int>(i) + 1);
    // Checked in both directions: versions 11 and 20 must have a hook and no other version may
    // have one. A new hook needs its version added here.
    EXPECT_EQ(list[i].hook != nullptr, list[i].version == 11 || list[i].version == 20);
  }
}

TEST(Migrations, NewFileGetsTheWholeSchemaAndOnlyTheRootFolder) {
  // The inner block closes the database before the sqlite3 program looks at the file at the end.
  ScratchDir dir;
  {
    // Opening alone does not build the schema, which is why migrate_database is called as a
    // separate step.
    auto db = open_database(dir / "library.db").value();
    ASSERT_TRUE(migrate_database(db));
    // The number other versions of the program know and rely on.
    EXPECT_EQ(user_version(db), 44);
    // group_concat folds all rows into one string, so this fixes both the number of folders and
    // their content: a second folder would add a comma and more text.
    EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || name || ':' || kind) FROM folders"),
              "root:全部:folder");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM prompts"), 0);
    // Tags seeded by older migrations must not survive in a new library, since nothing there uses
    // them.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM local_classification_state"), 1);
    // The three columns are joined as text, so "000" stands for disabled, revision 0 and presets
    // not yet initialized.
    EXPECT_EQ(text(db,
                   "SELECT enabled || revision || presets_initialized FROM "
                   "local_classification_state WHERE id=1"),
              "000");

    // Every table, index and trigger the other areas rely on.
    const char* tables[] = {"folders",
                            "assets",
                            "tags",
                            "asset_tags",
                            "prompts",
                            "asset_prompts",
                            "analyses",
                            "asset_colors",
                            "asset_collections",
                            "presets",
                            "library_fts",
                            "projects",
                            "project_assets",
                            "canvas_workflows",
                            "workflow_templates",
                            "onboarding_imports",
                            "marlinfold_sources",
                            "marlinfold_reports",
                            "project_canvases",
                            "creative_threads",
                            "canvas_nodes",
                            "canvas_groups",
                            "canvas_group_items",
                            "canvas_edges",
                            "canvas_views",
                            "thread_generation_links",
                            "thread_agent_links",
                            "task_queue",
                            "generation_conversations",
                            "generation_diagnostics",
                            "cloud_agent_runs",
                            "cloud_agent_artifact_assets",
                            "local_agent_runs",
                            "local_classification_state",
                            "local_visual_observations",
                            "local_tag_rejections",
                            "local_label_jobs",
                            "local_auto_classification_pending",
                            "project_visual_profiles",
                            "visual_profile_rules",
                            "visual_profile_assets",
                            "external_assets",
                            "external_asset_paths",
                            "creative_file_queue",
                            "creative_file_fingerprints",
                            "file_workspace_moves"};
    const char* indexes[] = {"idx_folders_kind_name",
                             "idx_assets_folder",
                             "idx_assets_created",
                             "idx_assets_phash",
                             "idx_assets_source",
                             "idx_assets_generation_session_id",
                             "idx_assets_catalog_order",
                             "idx_tags_source",
                             "idx_asset_tags_tag_asset",
                             "idx_asset_prompts_prompt",
                             "idx_analyses_asset",
                             "idx_asset_colors_bucket",
                             "idx_asset_collections_folder_created",
                             "idx_project_assets_asset",
                             "idx_marlinfold_sources_status",
                             "idx_creative_threads_project_updated",
                             "idx_canvas_nodes_project_visible",
                             "idx_canvas_nodes_thread",
                             "idx_canvas_nodes_asset",
                             "idx_canvas_edges_thread",
                             "idx_tasks_status",
                             "idx_task_queue_project_thread",
                             "idx_generation_conversations_conversation",
                             "generation_diagnostics_job",
                             "idx_cloud_agent_runs_updated",
                             "idx_cloud_agent_runs_launch",
                             "idx_cloud_agent_runs_project_thread",
                             "idx_cloud_agent_artifact_assets_asset",
                             "idx_local_agent_runs_target_updated",
                             "idx_local_agent_runs_project_thread",
                             "idx_visual_profiles_scope",
                             "idx_visual_profiles_independent_version",
                             "idx_visual_profile_rules_profile",
                             "external_asset_paths_path"};
    const char* triggers[] = {"asset_collections_folder_kind_insert",
                              "fts_ai",
                              "fts_ad",
                              "fts_au",
                              "fts_analyses_ai",
                              "fts_analyses_au",
                              "fts_analyses_ad",
                              "projects_block_delete_while_running",
                              "canvas_workflows_protect_running_project",
                              "marlinfold_mark_project_deleted",
                              "marlinfold_mark_thread_deleted",
                              "canvas_edges_validate_insert",
                              "canvas_views_validate_insert",
                              "canvas_views_validate_update",
                              "canvas_only_asset_after_delete",
                              "canvas_only_asset_after_hide",
                              "local_auto_classification_new_asset",
                              "local_auto_classification_toggle",
                              "local_auto_classification_observed",
                              "local_auto_classification_observed_update",
                              "external_asset_keep_hidden",
                              "creative_assets_insert",
                              "creative_assets_update",
                              "creative_assets_delete",
                              "creative_analyses_insert",
                              "creative_analyses_update",
                              "creative_analyses_delete",
                              "creative_asset_tags_insert",
                              "creative_asset_tags_update",
                              "creative_asset_tags_delete",
                              "creative_asset_prompts_insert",
                              "creative_asset_prompts_update",
                              "creative_asset_prompts_delete",
                              "creative_tags_update",
                              "creative_prompts_update"};
    auto conn = db.lock();
    // Asks sqlite_master for one object by type and name. EXISTS yields 0 or 1, which is read as a
    // bool, so a missing object gives false and not an empty result.
    auto has = [&](const char* type, const char* name) {
      return conn
          .query_value<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type=?1 AND name=?2)",
                             type, name)
          .value();
    };
    // Streaming the name into the expectation shows which object is missing, as the failing
    // expression would read the same for each.
    for (auto t : tables) EXPECT_TRUE(has("table", t)) << t;
    for (auto i : indexes) EXPECT_TRUE(has("index", i)) << i;
    for (auto t : triggers) EXPECT_TRUE(has("trigger", t)) << t;
    // The total must match as well, so an extra trigger fails the test even though tables and
    // indexes are checked for presence alone. The triggers of the speed support are not in this
    // list, because migrate_database by itself does not create them. A migration that adds a
    // trigger must extend the list above.
    EXPECT_EQ(
        conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'")
            .value(),
        std::size(triggers));
    // Neither of these two table names may be left in the finished schema.
    EXPECT_FALSE(has("table", "independent_visual_profiles"));
    EXPECT_FALSE(has("table", "canvas_views_zoom_10"));
  }
  expect_shell_healthy(dir / "library.db");
}

// A database already at the current version must come through a second run without a single schema
// statement.
TEST(Migrations, CurrentDatabaseIsLeftAlone) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", kSchemaVersion);
  exec(db, "INSERT INTO tags (id, name) VALUES ('t1', 'mine');");
  // SQLite raises schema_version on each schema change, so an equal value afterwards shows that
  // nothing was created, dropped or altered, even if the result would look the same.
  auto before = count(db, "PRAGMA schema_version");
  ASSERT_TRUE(migrate_database(db));
  EXPECT_EQ(count(db, "PRAGMA schema_version"), before);
  // One tag, the user's own, also shows that the run put no seed tags back.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM tags"), 1);
}

TEST(Migrations, DatabasesAheadOfTheListAreRefusedUnchanged) {
  // The stored numbers are one step past the list, far past it, and negative. SQLite keeps the
  // number as a signed integer, so -1 can really be stored and must not be taken for an old
  // version to upgrade.
  for (int stored : {kSchemaVersion + 1, 1000, -1}) {
    ScratchDir dir;
    auto db = testing::open_at_version(dir / "library.db", kSchemaVersion);
    // Just the number changes and the schema stays that of the current version. For the first case
    // this means the number 45 without the objects that the 45 batch would have created.
    exec(db, "PRAGMA user_version = " + std::to_string(stored) + ";");
    auto r = migrate_database(db);
    ASSERT_FALSE(r) << stored;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Migration);
    EXPECT_TRUE(format_app_error(r.error()).starts_with("migration: ")) << stored;
    // The refusal must not write the number back to a known one, or the next start would accept
    // the file.
    EXPECT_EQ(user_version(db), stored);
  }
}

// Some development databases carry numbers that released versions also use, so the number cannot
// tell them apart. The cases show that the tables decide: a missing canvas table at 22, or the
// presence of creative_sessions, leads to the refusal.
TEST(Migrations, DevelopmentSchemasAreRefusedBeforeAnyChange) {
  // The two flags choose which tables the file has, and accepted says whether the upgrade must go
  // through.
  struct Case {
    int version;
    bool with_canvases;
    bool with_sessions;
    bool accepted;
  };
  const Case cases[] = {
      {22, true, false, true},    // a released v22
      {22, false, false, false},  // no project canvases
      {21, true, true, false},    // a development-only table
      {23, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    ScratchDir dir;
    // With canvases the file gets the real schema up to that version. Without them it is a bare
    // database that will merely claim the version, which is enough because the refusal has to come
    // before any migration runs.
    Database db = c.with_canvases ? testing::open_at_version(dir / "library.db", c.version)
                                  : open_database(dir / "library.db").value();
    // The extra table belongs to no migration, so its row shows whether a refused file was left as
    // it was.
    exec(db, "CREATE TABLE keepsake (v TEXT); INSERT INTO keepsake VALUES ('still here');");
    if (c.with_sessions) exec(db, "CREATE TABLE creative_sessions (id TEXT PRIMARY KEY);");
    // The bare file needs a version number of its own here. For a file built by open_at_version
    // this writes the number it already has.
    exec(db, "PRAGMA user_version = " + std::to_string(c.version) + ";");
    auto r = migrate_database(db);
    if (c.accepted) {
      ASSERT_TRUE(r) << format_app_error(r.error());
      EXPECT_EQ(user_version(db), kSchemaVersion);
      // The rest of the loop body covers refusals, so an accepted case ends here.
      continue;
    }
    ASSERT_FALSE(r);
    // This refusal has a kind of its own: a version ahead of the list gives Kind::Migration and a
    // "migration: " prefix, while here the text is compared whole and has no prefix.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(format_app_error(r.error()), dev_schema_text(c.version));
    EXPECT_EQ(user_version(db), c.version);
    EXPECT_EQ(text(db, "SELECT v FROM keepsake"), "still here");
  }
}

// All pending migrations share one fate. Starting at 25, versions 26 to 29 succeed, 30 fails, and
// the file must end at 25 and not at 29.
TEST(Migrations, AFailingStepRollsBackEveryPendingMigration) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", 25);
  // A stray trigger whose name migration 30 needs.
  exec(db,
       "CREATE TRIGGER canvas_only_asset_after_delete AFTER DELETE ON folders "
       "BEGIN SELECT 1; END;");
  auto r = migrate_database(db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Migration);
  const auto msg = format_app_error(r.error());
  // The message has to name the migration, quote the failing statement and carry SQLite's own
  // reason, as a bare "already exists" would not tell which step broke.
  EXPECT_NE(msg.find("migration 30"), std::string::npos) << msg;
  EXPECT_NE(msg.find("CREATE TRIGGER canvas_only_asset_after_delete"), std::string::npos) << msg;
  EXPECT_NE(msg.find("trigger canvas_only_asset_after_delete already exists"), std::string::npos)
      << msg;
  // A number of 29 here would mean that each step was committed separately.
  EXPECT_EQ(user_version(db), 25);
  auto conn = db.lock();
  // These tables come from steps that had already succeeded in the same run, so their absence
  // proves the rollback and not just an early stop.
  EXPECT_FALSE(table_exists(conn, "local_classification_state").value());  // 26
  EXPECT_FALSE(table_exists(conn, "onboarding_imports").value());          // 29
  // A transaction left open would make later writes on this connection part of the failed run.
  EXPECT_FALSE(conn.in_transaction());
}

// ---- hook of migration 11 ---------------------------------------------------------------------

struct DupAsset {
  // The id also serves as the asset's name.
  const char* id;
  // The hash is passed as hexadecimal text and not as a number, so that a case can also use text
  // that does not parse.
  const char* phash;
  // Width times height gives the area that ranks two copies, and created_at breaks a tie, with a
  // larger value meaning later.
  std::int64_t width, height, created_at;
};

// Runs the upgrade from v10 over the given assets and returns the collected ids in order of
// insertion (empty when no collection was made).
std::vector<std::string> merged_after_upgrade(const std::vector<DupAsset>& assets) {
  // Version 10 is the last one before the merge hook, so the upgrade below runs the hook over
  // exactly these assets.
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", 10);
  {
    // The block ends the lock before migrate_database is called on the same database.
    auto conn = db.lock();
    // The order of insertion matters: when two copies tie on area and time, the one read second is
    // collected.
    for (const auto& a : assets) {
      EXPECT_TRUE(
          conn.execute("INSERT INTO assets (id, name, phash, width, height, created_at) "
                       "VALUES (?1, ?1, ?2, ?3, ?4, ?5)",
                       a.id, a.phash, a.width, a.height, a.created_at));
    }
  }
  auto r = migrate_database(db);
  EXPECT_TRUE(r) << format_app_error(r.error());
  auto conn = db.lock();
  // The folder row is optional because the hook makes no collection when it finds no pair.
  auto folder = conn.query_optional(
      "SELECT name || '|' || kind || '|' || IFNULL(parent_id, '-') "
      "FROM folders WHERE id = 'merged_duplicates'",
      [](const Statement& s) { return s.get_text(0); });
  // Sorting by rowid gives the order in which the hook added the assets, which the chain case
  // relies on.
  auto ids = conn.query_all(
                     "SELECT asset_id FROM asset_collections WHERE folder_id = 'merged_duplicates' "
                     "ORDER BY rowid",
                     [](const Statement& s) { return s.get_text(0); })
                 .value();
  // The folder must be a top-level collection, where "-" stands for a NULL parent. The first star
  // unwraps the result and the second the optional row.
  if (folder.value()) {
    EXPECT_EQ(**folder, "已合并去重（重复）|collection|-");
  } else {
    // Without the folder there must be no memberships that point to it either.
    EXPECT_TRUE(ids.empty());
  }
  return ids;
}

// Two assets form a pair when their hashes differ in at most 8 bits and have at least 12 one-bits.
// The copy with the smaller area is collected, then the later one, then the one read second.
TEST(Migrations, NearDuplicateMergeCollectsTheLesserCopy) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<DupAsset> assets;
    // The ids expected in the collection, in the order in which they were added.
    V expected;
  };
  // In the first case the last byte is f0 against 0f, which differs in all 8 bits, and area 10000
  // loses to 40000. In the second case the last four digits are f0f0 against f10f, which gives 1 +
  // 4 + 4 = 9 bits and so no pair. The hash ending in 7ff has 11 one-bits and is skipped even
  // against an identical one, while fff has 12 and is compared. The upper-case FFF also shows that
  // the digits are read without regard to case.
  const Case cases[] = {
      {"8 bits apart: the smaller one",
       {{"big", "f0f0f0f0f0f0f0f0", 200, 200, 10}, {"small", "f0f0f0f0f0f0f00f", 100, 100, 20}},
       V{"small"}},
      {"9 bits apart: no pair",
       {{"a", "f0f0f0f0f0f0f0f0", 200, 200, 10}, {"b", "f0f0f0f0f0f0f10f", 100, 100, 20}},
       V{}},
      {"11 one-bits: never compared",
       {{"a", "00000000000007ff", 200, 200, 10}, {"b", "00000000000007ff", 100, 100, 20}},
       V{}},
      {"12 one-bits: compared",
       {{"a", "0000000000000fff", 200, 200, 10}, {"b", "0000000000000FFF", 100, 100, 20}},
       V{"b"}},
      {"equal areas: the later one",
       {{"late", "f0f0f0f0f0f0f0f0", 100, 100, 30}, {"early", "f0f0f0f0f0f0f0f1", 100, 100, 20}},
       V{"late"}},
      {"equal areas and times: the one read second",
       {{"first", "f0f0f0f0f0f0f0f0", 100, 100, 20}, {"second", "f0f0f0f0f0f0f0f0", 100, 100, 20}},
       V{"second"}},
      {"missing size counts as area 0",
       {{"sized", "f0f0f0f0f0f0f0f0", 10, 10, 10}, {"unsized", "f0f0f0f0f0f0f0f0", 0, 0, 10}},
       V{"unsized"}},
      {"unparsable hashes are skipped",
       {{"a", "not-a-hash", 10, 10, 10}, {"b", "not-a-hash", 5, 5, 10}},
       V{}},
      {"a chain marks each duplicate once",
       {{"l", "f0f0f0f0f0f0f0f0", 300, 300, 1},
        {"m", "f0f0f0f0f0f0f0f3", 200, 200, 1},
        {"s", "f0f0f0f0f0f0f0ff", 100, 100, 1}},
       V{"m", "s"}},
  };
  // In the chain the last bytes are f0, f3 and ff, which differ by 2, 4 and 2 bits, so all three
  // assets pair with each other. The smallest loses to both others and must still appear once.
  for (const auto& c : cases) {
    // Each case gets a database of its own, so no asset can pair with one from another case.
    EXPECT_EQ(merged_after_upgrade(c.assets), c.expected) << c.what;
  }
}

// The merge belongs to the step from 10 to 11. A file that is already at 11 keeps its duplicates,
// and no later migration may collect them.
TEST(Migrations, NoMergeFromTheRunnerOnceVersion11IsPast) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", 11);
  // Identical hashes with areas 100 and 25 would make a clear pair if the hook ran.
  exec(db,
       "INSERT INTO assets (id, name, phash, width, height) VALUES "
       "('a', 'a', 'f0f0f0f0f0f0f0f0', 10, 10), ('b', 'b', 'f0f0f0f0f0f0f0f0', 5, 5);");
  ASSERT_TRUE(migrate_database(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM folders WHERE id = 'merged_duplicates'"), 0);
}

// When the user already has a folder under the reserved id, the hook must not add assets to it.
// The whole run fails and the file stays at version 10.
TEST(Migrations, MergeFailsTheRunWhenTheCollectionIdIsTaken) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", 10);
  // The two identical hashes give the hook a pair, so that it has a reason to create its
  // collection and meets the folder that is already there.
  exec(db,
       "INSERT INTO folders (id, name) VALUES ('merged_duplicates', 'mine');"
       "INSERT INTO assets (id, name, phash, width, height) VALUES "
       "('a', 'a', 'f0f0f0f0f0f0f0f0', 10, 10), ('b', 'b', 'f0f0f0f0f0f0f0f0', 5, 5);");
  auto r = migrate_database(db);
  ASSERT_FALSE(r);
  // A hook has no SQL text of its own to quote, so the error is recognised by the name of the
  // hook.
  EXPECT_NE(format_app_error(r.error()).find("merge_near_duplicates"), std::string::npos);
  EXPECT_EQ(user_version(db), 10);
}

// ---- hook of migration 20 ---------------------------------------------------------------------

TEST(Migrations, ReferenceCountsAreBackFilledFromGenerationRecords) {
  ScratchDir dir;
  // Version 19 is the last one before the hook that counts references, so the records must be in
  // place at this point.
  auto db = testing::open_at_version(dir / "library.db", 19);
  // The records cover a path listed twice, an empty entry, a number, a path of no asset, broken
  // JSON, references that are not a list, a payload that is not an object, and a record of another
  // kind.
  exec(db, R"sql(
    INSERT INTO assets (id, name, store_path) VALUES
      ('a', 'a', '/lib/images/a.png'), ('b', 'b', '/lib/images/b.png'),
      ('c', 'c', '/lib/images/c.png'), ('out', 'out', '/lib/images/out.png');
    INSERT INTO analyses (id, asset_id, kind, payload) VALUES
      ('g1', 'out', 'generation_meta',
       '{"references":["/lib/images/a.png","/lib/images/a.png","/lib/images/b.png","",7]}'),
      ('g2', 'out', 'generation_meta', '{"references":["/lib/images/a.png","/gone.png"]}'),
      ('g3', 'out', 'generation_meta', '{not json'),
      ('g4', 'out', 'generation_meta', '{"references":"/lib/images/c.png"}'),
      ('g5', 'out', 'generation_meta', '["/lib/images/c.png"]'),
      ('c1', 'out', 'caption', '{"references":["/lib/images/c.png"]}');
  )sql");
  // The malformed payloads must be passed over: an error from a single one would roll back the
  // whole upgrade.
  ASSERT_TRUE(migrate_database(db));
  // Asset a counts 2: g1 names it twice but counts once, and g2 adds the other. Asset b counts 1
  // from g1. Asset c stays at 0 because its three mentions are a plain string, a top-level list
  // and a caption. The inner query sorts by id so that the joined text has a fixed order.
  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || '=' || reference_count, ' ') FROM "
                 "(SELECT * FROM assets ORDER BY id)"),
            "a=2 b=1 c=0 out=0");
}

// ---- upgrades of realistic libraries -----------------------------------------------------------

TEST(Migrations, UpgradeFromVersion10KeepsTheLibraryAndRunsTheHooks) {
  ScratchDir dir;
  const auto file = dir / "library.db";
  {
    // Version 10 comes before both hooks, so this one upgrade exercises the merge and the
    // reference count together.
    auto db = testing::open_at_version(file, 10);
    // A1 and A2 are built as a near-duplicate pair, an2 refers to A1 by its path, and V1 has no
    // hash. The rows use the columns of version 10, so later columns must get their values from
    // the migrations.
    exec(db, R"sql(
      INSERT INTO folders (id, name, parent_id, kind, created_at) VALUES
        ('f-trips', '旅行', 'root', 'folder', 1700000000),
        ('c-best', '精选', NULL, 'collection', 1700000001);
      INSERT INTO assets (id, name, ext, store_path, size, width, height, phash, source,
                          folder_id, created_at) VALUES
        ('A1', '海边', 'jpg', '/lib/images/A1.jpg', 2048, 4000, 3000, 'f0f0f0f0f0f0f0f0',
         'imported', 'f-trips', 1700000100),
        ('A2', '海边 缩略', 'jpg', '/lib/images/A2.jpg', 512, 400, 300, 'f0f0f0f0f0f0f00f',
         'collect', 'f-trips', 1700000200),
        ('A3', '生成图', 'png', '/lib/images/A3.png', 4096, 1024, 1024, '123456789abcdef0',
         'codex', NULL, 1700000300),
        ('V1', '视频', 'mp4', '/lib/images/V1.mp4', 99999, 1920, 1080, NULL, 'imported', NULL,
         1700000400);
      INSERT INTO tags (id, name, color) VALUES ('t-sea', '大海', '#00aaff');
      INSERT INTO asset_tags (asset_id, tag_id) VALUES ('A1', 't-sea'), ('A1', 'cat_landscape');
      INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES
        ('an1', 'A1', 'caption', '{"text":"海边日落","sections":[{"title":"构图","body":"x"}]}',
         'codex', 1700000500),
        ('an2', 'A3', 'generation_meta', '{"session_id":"sess-1","references":["/lib/images/A1.jpg"]}',
         'codex', 1700000600);
      INSERT INTO asset_collections (asset_id, folder_id, created_at) VALUES
        ('A1', 'c-best', 1700000700);
      INSERT INTO presets (id, name, body) VALUES ('p1', '胶片', 'film look');
      INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES
        ('P1', '春季海报', '/home/u/spring', 'home/u/spring', 1700000800);
      INSERT INTO project_assets (project_id, asset_id, created_at) VALUES
        ('P1', 'A3', 1700000900);
      INSERT INTO task_queue (id, kind, payload, status, created_at, provider) VALUES
        ('T1', 'generation', '{"prompt":"海报"}', 'done', 1700001000, 'codex');
    )sql");
  }
  {
    // Opening the file anew makes the upgrade start from what the first connection stored, as it
    // does for a user's library.
    auto db = open_database(file).value();
    auto r = migrate_database(db);
    ASSERT_TRUE(r) << format_app_error(r.error());
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM assets"), 4);
    // The hashes of A1 and A2 differ by 8 bits, and 400 x 300 is smaller than 4000 x 3000, so A2
    // is the copy collected.
    EXPECT_EQ(text(db,
                   "SELECT group_concat(asset_id) FROM asset_collections "
                   "WHERE folder_id = 'merged_duplicates'"),
              "A2");
    // Collecting a duplicate adds a membership and nothing more: the asset keeps its own folder
    // and is not deleted.
    EXPECT_EQ(text(db, "SELECT folder_id FROM assets WHERE id = 'A2'"), "f-trips");
    // The one reference comes from the generation record of A3, matched through the store path of
    // A1.
    EXPECT_EQ(count(db, "SELECT reference_count FROM assets WHERE id = 'A1'"), 1);
    // Seed tags: the one in use stays, unused ones are gone.
    EXPECT_EQ(text(db, "SELECT group_concat(id, ',') FROM (SELECT id FROM tags ORDER BY id)"),
              "cat_landscape,t-sea");
    // Both tag rows were written before the origin column was known to them, so the upgrade marks
    // them as legacy.
    EXPECT_EQ(text(db, "SELECT group_concat(origin) FROM asset_tags"), "legacy,legacy");
    // The search text is the caption's text value and not the raw JSON. The title and body of its
    // sections do not appear in this column.
    EXPECT_EQ(text(db, "SELECT prompt_body FROM library_fts WHERE asset_id = 'A1'"), "海边日落");
    // There is one search row for each of the four assets, including the video that has no
    // analysis at all.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM library_fts"), 4);
    // Reads as "user", "manual", the creation time twice and "-". A project without times of its
    // own takes created_at for updated_at and last_opened_at, and it is not archived.
    EXPECT_EQ(text(db,
                   "SELECT kind || title_source || updated_at || last_opened_at || "
                   "IFNULL(archived_at, '-') FROM projects"),
              "usermanual17000008001700000800-");
    // Both flags are added up over all assets, so 0 means that the upgrade hid nothing and marked
    // no name as typed by the user.
    EXPECT_EQ(count(db, "SELECT SUM(library_hidden) + SUM(name_manual) FROM assets"), 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM project_assets"), 1);
    // An old task names no project, and the upgrade must leave that open and not pick one for it.
    EXPECT_EQ(text(db, "SELECT IFNULL(project_id, 'null') FROM task_queue"), "null");
  }
  expect_shell_healthy(file);
}

TEST(Migrations, SessionIdsOfGeneratedAssetsAreFilledFromReadableRecords) {
  ScratchDir dir;
  // Version 6 predates the session column on assets, so its value has to come from the generation
  // records.
  auto db = testing::open_at_version(dir / "library.db", 6);
  exec(db, R"sql(
    INSERT INTO assets (id, name, source) VALUES ('G1', 'g1', 'codex'), ('G2', 'g2', 'codex'),
                                                 ('I1', 'i1', 'imported');
    INSERT INTO analyses (id, asset_id, kind, payload) VALUES
      ('m1', 'G1', 'generation_meta', '{"session_id":"sess-1"}'),
      ('m2', 'G2', 'generation_meta', '{broken'),
      ('m3', 'I1', 'generation_meta', '{"session_id":"sess-3"}');
  )sql");
  auto r = migrate_database(db);
  ASSERT_TRUE(r) << format_app_error(r.error());
  // G1 takes the id from its record. G2 stays empty because its record is not valid JSON, and that
  // must not stop the upgrade. I1 stays empty although its record is readable, because the asset
  // was imported and not generated.
  EXPECT_EQ(text(db,
                 "SELECT group_concat(id || '=' || IFNULL(generation_session_id, '-'), ' ') "
                 "FROM (SELECT * FROM assets ORDER BY id)"),
            "G1=sess-1 G2=- I1=-");
}

TEST(Migrations, UpgradeFromVersion22KeepsCanvasesAndProfiles) {
  ScratchDir dir;
  const auto file = dir / "library.db";
  {
    // At version 22 both the canvas tables and the visual profiles already hold data, and later
    // migrations rebuild some of those tables with rows inside.
    auto db = testing::open_at_version(file, 22);
    // The rows form a connected set: the edge joins two nodes, the view points at a node and a
    // thread, and the profiles have rules and assets. Losing a parent row during a rebuild would
    // show up in one of the counts below.
    exec(db, R"sql(
      INSERT INTO assets (id, name, store_path) VALUES ('A1', 'ref', '/lib/a.png'),
                                                       ('A2', 'out', '/lib/b.png');
      INSERT INTO folders (id, name) VALUES ('src', '素材');
      INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, updated_at,
                            last_opened_at) VALUES
        ('P1', 'one', '/w/1', 'w/1', 100, 100, 100), ('P2', 'two', '/w/2', 'w/2', 100, 100, 100);
      INSERT INTO project_canvases (project_id, created_at, updated_at) VALUES ('P1', 1, 1);
      INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at)
        VALUES ('T1', 'P1', '主线', 'direct', 1, 1);
      INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json,
                                x, y, width, height, created_at, updated_at) VALUES
        ('N1', 'P1', 'T1', 'asset', 'A1', 'reference', '{"schema_version":1}', 0, 0, 10, 10, 1, 1),
        ('N2', 'P1', 'T1', 'prompt', NULL, NULL, '{"schema_version":1}', 20, 0, 10, 10, 1, 1);
      INSERT INTO canvas_edges (id, project_id, thread_id, from_node_id, to_node_id, kind,
                                ordinal, created_at) VALUES
        ('E1', 'P1', 'T1', 'N1', 'N2', 'input', 0, 1);
      INSERT INTO canvas_views (project_id, zoom, active_node_id, focused_thread_id, updated_at)
        VALUES ('P1', 0.5, 'N2', 'T1', 1);
      INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version,
          status, source_scope_hash, source_payload, created_at, extractor) VALUES
        ('VP1', 'P1', 'src', '风格 1', 1, 'confirmed', 'h1', '[]', 5, 'cloud_model'),
        ('VP2', 'P2', 'src', '风格 1', 1, 'draft', 'h2', '[]', 6, 'local_baseline');
      INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity, confidence)
        VALUES ('R1', 'VP1', 'palette', '暖色', 'prefer', 0.75);
      INSERT INTO visual_profile_assets (profile_id, asset_id, role) VALUES
        ('VP1', 'A1', 'source'), ('VP2', 'A2', 'validation');
      INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt,
          reference_asset_ids, project_id, snapshot_json, created_at, updated_at, thread_id,
          creative_launch_id) VALUES
        ('run1', 'c1', 'skill', 'succeeded', '做海报', '["A1"]', 'P1', '{}', 1, 1, 'T1', 'L1');
    )sql");
  }
  {
    auto db = open_database(file).value();
    auto r = migrate_database(db);
    ASSERT_TRUE(r) << format_app_error(r.error());
    // Id, project, version and extractor must survive for both profiles, although they belong to
    // different projects and share a source folder.
    EXPECT_EQ(text(db,
                   "SELECT group_concat(id || ':' || IFNULL(project_id, '-') || ':' || "
                   "version || ':' || extractor, ' ') FROM "
                   "(SELECT * FROM project_visual_profiles ORDER BY id)"),
              "VP1:P1:1:cloud_model VP2:P2:1:local_baseline");
    // The joined text is R1, VP1 and 0.75. A rebuild of the profile table that cascaded to its
    // children would leave no row here.
    EXPECT_EQ(text(db, "SELECT id || profile_id || confidence FROM visual_profile_rules"),
              "R1VP10.75");
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM visual_profile_assets"), 2);
    // Zoom, node and thread are the stored values. The insert did not give a view mode or a
    // timeline scope, so "canvas" and "focused" are what the upgrade supplies.
    EXPECT_EQ(text(db,
                   "SELECT zoom || active_node_id || focused_thread_id || view_mode || "
                   "timeline_scope FROM canvas_views"),
              "0.5N2T1canvasfocused");
    // The rebuilt view table carries the wider zoom range and its triggers again.
    exec(db, "UPDATE canvas_views SET zoom = 0.1;");
    // Dropping a table in SQLite drops its triggers too, so they must be created again after a
    // rebuild. An id that matches no node is refused with the same message as a node of another
    // project.
    EXPECT_EQ(test::exec_error(db, "UPDATE canvas_views SET active_node_id = 'nope';"),
              "db: active canvas node belongs to another project");
    // Deleting the project or the folder no longer takes the profiles along.
    exec(db, "DELETE FROM projects WHERE id = 'P2'; DELETE FROM folders WHERE id = 'src';");
    // VP2 belonged to the deleted project and both profiles came from the deleted folder, yet both
    // must remain.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM project_visual_profiles"), 2);
    // The edge belongs to P1, so deleting P2 must not touch it.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM canvas_edges"), 1);
  }
  expect_shell_healthy(file);
}

TEST(Migrations, UpgradeFromVersion25RebuildsProfilesSharedAcrossProjects) {
  ScratchDir dir;
  const auto file = dir / "library.db";
  {
    // At 25 each project numbers its own profiles, which is why two projects can both hold version
    // 3 for the same folder.
    auto db = testing::open_at_version(file, 25);
    exec(db, R"sql(
      INSERT INTO folders (id, name) VALUES ('src', '素材');
      INSERT INTO assets (id, name) VALUES ('A1', 'a'), ('A2', 'b');
      INSERT INTO tags (id, name) VALUES ('mine', '我的');
      INSERT INTO asset_tags (asset_id, tag_id) VALUES ('A1', 'cat_food'), ('A2', 'mine');
      INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES
        ('P1', 'one', '/w/1', 'w/1', 100), ('P2', 'two', '/w/2', 'w/2', 100);
      INSERT INTO project_visual_profiles (id, project_id, source_folder_id, name, version,
          status, source_scope_hash, source_payload, created_at) VALUES
        ('VP1', 'P1', 'src', 'x', 3, 'draft', 'h', '[]', 1),
        ('VP2', 'P2', 'src', 'x', 3, 'draft', 'h', '[]', 2);
      INSERT INTO visual_profile_rules (id, profile_id, category, value, polarity) VALUES
        ('R1', 'VP2', 'light', '逆光', 'must');
      INSERT INTO canvas_views (project_id, zoom, updated_at) VALUES ('P2', 2.4, 1);
    )sql");
  }
  {
    auto db = open_database(file).value();
    ASSERT_TRUE(migrate_database(db));
    // The strings read as id, project and version, so VP1P13 is VP1 of P1 at version 3. The
    // rebuild must not renumber equal versions or merge them across projects.
    EXPECT_EQ(text(db,
                   "SELECT group_concat(id || project_id || version, ' ') FROM "
                   "(SELECT * FROM project_visual_profiles ORDER BY id)"),
              "VP1P13 VP2P23");
    // The rule stays with its own profile and does not move to the other one that shares its
    // folder and version.
    EXPECT_EQ(text(db, "SELECT profile_id FROM visual_profile_rules"), "VP2");
    // Versions made outside any project are unique per source folder.
    exec(db,
         "INSERT INTO project_visual_profiles (id, source_folder_id, name, version, status, "
         "source_scope_hash, source_payload, created_at) "
         "VALUES ('VP3', 'src', 'x', 3, 'draft', 'h', '[]', 3);");
    // VP3 was accepted beside VP1 and VP2 although all have version 3, because those two belong to
    // projects. VP4 repeats the folder and version of VP3, also without a project, and must be
    // refused.
    EXPECT_EQ(test::exec_error(
                  db,
                  "INSERT INTO project_visual_profiles (id, source_folder_id, name, version, "
                  "status, source_scope_hash, source_payload, created_at) "
                  "VALUES ('VP4', 'src', 'x', 3, 'draft', 'h', '[]', 3);"),
              "db: UNIQUE constraint failed: project_visual_profiles.source_folder_id, "
              "project_visual_profiles.version");
    // cat_food is a seed tag in use and "mine" was made by the user, so both stay while unused
    // seed tags go.
    EXPECT_EQ(text(db, "SELECT group_concat(id) FROM (SELECT id FROM tags ORDER BY id)"),
              "cat_food,mine");
    // The zoom must come through the rebuild of the view table as it was, without being rounded or
    // reset to a default.
    EXPECT_EQ(text(db, "SELECT zoom FROM canvas_views"), "2.4");
  }
  expect_shell_healthy(file);
}

TEST(Migrations, UpgradeFromVersion43AddsProvenanceAndKeepsLabels) {
  ScratchDir dir;
  const auto file = dir / "library.db";
  {
    // Version 43 leaves a single step to run, so any difference found below comes from migration
    // 44.
    auto db = testing::open_at_version(file, 43);
    exec(db, R"sql(
      INSERT INTO tags (id, name, source, classification_description, classification_dimension)
        VALUES ('L1', '海报', 'auto', '定义', 'type');
      INSERT INTO assets (id, name) VALUES ('A1', 'x');
      INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A1', 'L1', 'local');
      UPDATE local_classification_state SET enabled = 1, presets_initialized = 1;
    )sql");
  }
  {
    auto db = open_database(file).value();
    ASSERT_TRUE(migrate_database(db));
    // The three label fields keep their text, and the final "-" shows that the new provenance
    // column is NULL for labels that existed before it.
    EXPECT_EQ(text(db,
                   "SELECT name || classification_description || classification_dimension "
                   "|| IFNULL(classification_provenance, '-') FROM tags"),
              "海报定义type-");
    EXPECT_EQ(text(db, "SELECT origin FROM asset_tags"), "local");
    // Both switches were set to 1, so the sum of 2 shows that the upgrade did not reset the user's
    // choices.
    EXPECT_EQ(count(db, "SELECT enabled + presets_initialized FROM local_classification_state"), 2);
  }
  expect_shell_healthy(file);
}

// A library of the current version that has never had the speed support (written by another
// version of the program) keeps its canvas and gets it at open; the edge trigger still refuses a
// cycle with its own text.
TEST(Migrations, OpeningALibraryAt44AddsTheSpeedSupportAndKeepsTheCanvas) {
  ScratchDir dir;
  const auto file = dir / "library.db";
  {
    auto db = testing::open_at_version(file, 44);
    // The rows include colours of an asset that does not exist, which the script could insert by
    // turning foreign keys off for a moment.
    exec(db, kCanvasColoursAndRecords);
  }
  {
    // This is the full opening path and not just migrate_database, since that one does not add the
    // speed support.
    auto opened = open_library_database(file);
    ASSERT_TRUE(opened) << format_app_error(opened.error());
    Database& db = **opened;
    // The added objects must not raise the version, as other versions of the program rely on the
    // number 44.
    EXPECT_EQ(user_version(db), 44);
    EXPECT_EQ(text(db, "SELECT group_concat(id) FROM (SELECT id FROM canvas_edges ORDER BY id)"),
              "e1,e2");
    EXPECT_EQ(count(db,
                    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = "
                    "'idx_canvas_edges_reach'"),
              1);
    // The canvas already has the path p1 to o1 to p2, so an edge from o1 back to p1 would close a
    // loop.
    EXPECT_EQ(
        test::exec_error(
            db, "INSERT INTO canvas_edges VALUES ('e3', 'P', 'T', 'o1', 'p1', 'retry', 0, 1)"),
        "db: canvas edge would create a cycle");
    // Every generation record with a session id, as the history reads it, is named.
    EXPECT_EQ(text(db,
                   "SELECT group_concat(analysis_id || ':' || session_id) FROM (SELECT * FROM "
                   "generation_record_sessions ORDER BY 1)"),
              "g1:S1,g3:7");
    // Colour rows of no asset were never shown; they go, and the rules keep it so.
    EXPECT_EQ(text(db, "SELECT group_concat(asset_id || ':' || bucket) FROM asset_colors"),
              "A1:red");
    // Inserting an orphan colour now fails with SQLite's foreign key message, in contrast to the
    // two orphan rows that were in the file before.
    EXPECT_EQ(test::exec_error(db, "INSERT INTO asset_colors VALUES ('gone', 'red')"),
              "db: FOREIGN KEY constraint failed");
  }
  expect_shell_healthy(file);
}

// A new library opens at 44 with the speed support; opening it again changes nothing in its
// schema.
TEST(Migrations, NewLibraryOpensAt44WithTheSpeedSupportOnce) {
  ScratchDir dir;
  const auto file = dir / "library.db";
  // Declared outside the blocks so that the value from the first open can be compared after the
  // second.
  std::int64_t schema_after_first_open = 0;
  {
    auto opened = open_library_database(file);
    ASSERT_TRUE(opened) << format_app_error(opened.error());
    EXPECT_EQ(user_version(**opened), 44);
    EXPECT_EQ(missing_speed_objects(**opened), "");
    // sqlite_master holds the text of the trigger, so this shows that the program's own version is
    // in place and not just a trigger of the same name.
    EXPECT_EQ(
        text(**opened, "SELECT sql FROM sqlite_master WHERE name = 'canvas_edges_validate_insert'"),
        canvas_edge_trigger_by_card_ids());
    schema_after_first_open = count(**opened, "PRAGMA schema_version");
  }
  {
    auto opened = open_library_database(file);
    ASSERT_TRUE(opened) << format_app_error(opened.error());
    // An equal counter proves that the second open ran no schema statement. Dropping and
    // recreating identical objects would raise it and fail here.
    EXPECT_EQ(count(**opened, "PRAGMA schema_version"), schema_after_first_open);
    EXPECT_EQ(user_version(**opened), 44);
  }
  expect_shell_healthy(file);
}

// Libraries that earlier builds left at 45, 46 or 47 open at 44 with every row and keep what
// those versions added as it was; rows written at that version were kept by its triggers.
TEST(Migrations, LibrariesOfEarlierBuildsAt45To47OpenAt44WithTheirData) {
  const auto batches = own_speed_migrations();
  // Stops the test if the fixture was not read, before batches.at(v) could throw for a missing
  // version.
  ASSERT_EQ(batches.size(), 3u);
  for (int version : {45, 46, 47}) {
    SCOPED_TRACE(version);
    ScratchDir dir;
    const auto file = dir / "library.db";
    // kept_objects holds a query and not its result. The query runs once before and once after the
    // open, and written keeps the first answer.
    std::string kept_objects, written;
    {
      auto db = testing::open_at_version(file, 44);
      exec(db, kCanvasColoursAndRecords);
      // Collects the names present at 44 as a quoted list that can go straight into NOT IN (...),
      // so that what the batches add can be told apart later.
      const std::string names_at_44 =
          text(db, "SELECT group_concat(quote(name)) FROM sqlite_master");
      // The batches build on each other, so a file at 47 has gone through 45, 46 and 47 in this
      // order.
      for (int v = 45; v <= version; ++v) exec(db, batches.at(v));
      exec(db, "PRAGMA user_version = " + std::to_string(version) + ";");
      // An insert, an update and a delete on the generation records, so that each kind of change
      // has to reach the session table by way of triggers.
      exec(db, R"sql(
        INSERT INTO analyses (id, asset_id, kind, payload) VALUES
          ('g5', 'A1', 'generation_meta', '{"session_id":"S2"}');
        UPDATE analyses SET payload = '{"session_id":"S3"}' WHERE id = 'g4';
        DELETE FROM analyses WHERE id = 'g3';
        INSERT INTO asset_colors VALUES ('A1', 'blue');
      )sql");
      // What those versions created (the edge trigger that 47 replaced is not new).
      const std::string created =
          text(db, "SELECT group_concat(quote(name)) FROM sqlite_master WHERE name NOT IN (" +
                       names_at_44 + ")");
      // Builds a query that lists type, name and SQL text of the created objects in name order. An
      // index that SQLite makes by itself has NULL as its SQL, which makes the joined value NULL,
      // and group_concat leaves it out.
      kept_objects =
          "SELECT group_concat(type || name || sql, char(10)) FROM (SELECT * FROM sqlite_master "
          "WHERE name IN (" +
          created + ") ORDER BY name)";
      written = text(db, kept_objects);
    }
    {
      auto opened = open_library_database(file);
      ASSERT_TRUE(opened) << format_app_error(opened.error());
      Database& db = **opened;
      EXPECT_EQ(user_version(db), 44);
      // The definitions must match character for character, so the open may not replace these
      // objects with variants of its own.
      EXPECT_EQ(text(db, kept_objects), written);
      // A file from 45 or 46 may lack objects that a later batch created, and the open has to
      // supply them.
      EXPECT_EQ(missing_speed_objects(db), "");
      EXPECT_EQ(
          text(db, "SELECT sql FROM sqlite_master WHERE name = 'canvas_edges_validate_insert'"),
          canvas_edge_trigger_by_card_ids());
      EXPECT_EQ(text(db, "SELECT group_concat(id) FROM (SELECT id FROM canvas_edges ORDER BY id)"),
                "e1,e2");
      // g3 was deleted and g5 added before the open, while g2 stays although its payload is not
      // JSON: the open removes no analysis.
      EXPECT_EQ(text(db, "SELECT group_concat(id) FROM (SELECT id FROM analyses ORDER BY id)"),
                "c1,g1,g2,g4,g5");
      // g1 was there from the start, g4 got S3 through the update and g5 came with S2. The row for
      // g3 must be gone with its record.
      EXPECT_EQ(text(db,
                     "SELECT group_concat(analysis_id || ':' || session_id) FROM (SELECT * FROM "
                     "generation_record_sessions ORDER BY 1)"),
                "g1:S1,g4:S3,g5:S2");
      // Both colours of A1 stay, while the rows of the missing asset do not.
      EXPECT_EQ(text(db,
                     "SELECT group_concat(asset_id || ':' || bucket) FROM (SELECT * FROM "
                     "asset_colors ORDER BY 1, 2)"),
                "A1:blue,A1:red");
      EXPECT_EQ(
          test::exec_error(
              db, "INSERT INTO canvas_edges VALUES ('e3', 'P', 'T', 'o1', 'p1', 'retry', 0, 1)"),
          "db: canvas edge would create a cycle");
      EXPECT_EQ(test::exec_error(db, "INSERT INTO asset_colors VALUES ('gone', 'red')"),
                "db: FOREIGN KEY constraint failed");
      // The records keep their rows after the open as well.
      exec(db,
           "INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('g6', 'A1', "
           "'generation_meta', '{\"session_id\":\"S1\"}');");
      // g6 was written after the open and joins g1 under S1, so the triggers still work once the
      // version is back at 44.
      EXPECT_EQ(text(db,
                     "SELECT group_concat(analysis_id) FROM (SELECT analysis_id FROM "
                     "generation_record_sessions WHERE session_id = 'S1' ORDER BY 1)"),
                "g1,g6");
    }
    expect_shell_healthy(file);
  }
}

// Above the list only what this program's earlier builds wrote is taken back, recognised by the
// objects each of those versions created; anything else stays refused and untouched.
TEST(Migrations, OnlyVersionsOfEarlierBuildsAboveTheListAreTakenBack) {
  const auto batches = own_speed_migrations();
  ASSERT_EQ(batches.size(), 3u);
  struct Case {
    // The number written into the file, whether or not its schema agrees with it.
    std::int64_t stored;
    int applied;  // the last of the earlier builds' batches run on the file, 44 for none
    bool accepted;
  };
  // The number and the objects must agree. 46 with just the 45 batch is refused, and so is 47 on
  // the same file. 48, 1000 and -1 are refused even though all three batches have run, because no
  // batch belongs to those numbers.
  const Case cases[] = {
      {45, 44, false},  // another program's 45
      {46, 45, false},  // lacks what 46 created
      {47, 45, false}, {45, 45, true},    {46, 46, true},  {47, 47, true},
      {48, 47, false}, {1000, 47, false}, {-1, 47, false},
  };
  for (const auto& c : cases) {
    // The trace shows both numbers, since several cases share a stored version or a last batch.
    SCOPED_TRACE(::testing::Message() << c.stored << " after " << c.applied);
    ScratchDir dir;
    auto db = testing::open_at_version(dir / "library.db", 44);
    exec(db, "CREATE TABLE keepsake (v TEXT); INSERT INTO keepsake VALUES ('still here');");
    // With applied at 44 the loop does not run, which leaves a plain 44 schema under the number
    // 45.
    for (int v = 45; v <= c.applied; ++v) exec(db, batches.at(v));
    exec(db, "PRAGMA user_version = " + std::to_string(c.stored) + ";");
    // Taken after the batches, so the comparison below covers migrate_database alone.
    const auto schema_before = count(db, "PRAGMA schema_version");
    auto r = migrate_database(db);
    EXPECT_EQ(text(db, "SELECT v FROM keepsake"), "still here");
    // Holds for accepted cases too: taking a version back changes the number and leaves the schema
    // alone. Supplying missing speed objects is left to open_library_database.
    EXPECT_EQ(count(db, "PRAGMA schema_version"), schema_before);
    if (c.accepted) {
      ASSERT_TRUE(r) << format_app_error(r.error());
      EXPECT_EQ(user_version(db), 44);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Migration);
    // A refused file keeps its number, so the program that wrote it can still recognise it.
    EXPECT_EQ(user_version(db), c.stored);
  }
}

}  // namespace
}  // namespace qv::db
