// Behaviour of the final schema's constraints and triggers, which every writer relies on.
#include <gtest/gtest.h>

#include "db/migrations.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::count;
using test::exec;
using test::exec_error;
using test::ScratchDir;
using test::text;

// Gives each test a library database of its own at the final schema version, so rows and switches
// set by one test cannot reach another. In the tests, exec_error yields an empty string when a
// statement is accepted, which is why "" stands for success in the tables below.
class Schema : public ::testing::Test {
 protected:
  void SetUp() override {
    // The optional lets the database be opened here, once the fixture and its scratch directory
    // have been constructed.
    db_.emplace(testing::open_at_version(dir_ / "library.db", kSchemaVersion));
  }
  Database& db() { return *db_; }

  // Must stay declared before db_: members are destroyed in reverse order, so the database is
  // closed before its directory goes.
  ScratchDir dir_;
  std::optional<Database> db_;
};

// ---- library tables ---------------------------------------------------------------------------

TEST_F(Schema, CollectionMembershipNeedsACollectionFolder) {
  exec(db(),
       "INSERT INTO folders (id, name, kind) VALUES ('plain', 'p', 'folder'), "
       "('coll', 'c', 'collection'); INSERT INTO assets (id, name) VALUES ('a', 'a');");
  // The folder 'plain' exists, so a foreign key alone would let this row in; only the check on the
  // folder's kind can refuse it.
  EXPECT_EQ(exec_error(db(), "INSERT INTO asset_collections VALUES ('a', 'plain', 1);"),
            "db: asset_collections.folder_id must reference a collection folder");
  // A folder that does not exist gives the same message as one of the wrong kind, so writers have
  // a single error to expect here.
  EXPECT_EQ(exec_error(db(), "INSERT INTO asset_collections VALUES ('a', 'nope', 1);"),
            "db: asset_collections.folder_id must reference a collection folder");
  EXPECT_EQ(exec_error(db(), "INSERT INTO asset_collections VALUES ('a', 'coll', 1);"), "");
}

TEST_F(Schema, DeletionsCascadeThroughTheLibrary) {
  // The folders form the chain root, top, sub, subsub, with the collection coll beside sub. The
  // row 'root' comes with the schema and is not inserted here. Asset a sits at the deepest level
  // and b directly in top, so one delete of top tests both a direct and a remote effect.
  exec(db(), R"sql(
    INSERT INTO folders (id, name, parent_id, kind) VALUES
      ('top', 't', 'root', 'folder'), ('sub', 's', 'top', 'folder'), ('subsub', 'ss', 'sub', NULL),
      ('coll', 'c', 'top', 'collection');
    INSERT INTO assets (id, name, folder_id) VALUES ('a', 'a', 'subsub'), ('b', 'b', 'top');
    INSERT INTO asset_collections VALUES ('a', 'coll', 1);
    INSERT INTO tags (id, name) VALUES ('t1', 'one'), ('t2', 'two');
    INSERT INTO asset_tags (asset_id, tag_id) VALUES ('a', 't1'), ('a', 't2'), ('b', 't1');
    INSERT INTO prompts (id, body) VALUES ('p', 'x');
    INSERT INTO asset_prompts (asset_id, prompt_id) VALUES ('a', 'p');
    INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('an', 'a', 'caption', '{}');
    INSERT INTO asset_colors VALUES ('a', 'red');
  )sql");
  // Only top is named; sub, subsub and coll have to follow through parent_id.
  exec(db(), "DELETE FROM folders WHERE id = 'top';");
  EXPECT_EQ(text(db(), "SELECT group_concat(id) FROM folders"), "root");
  // Assets survive their folder and merely lose the reference: a through the removal of subsub, b
  // through that of top.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM assets WHERE folder_id IS NULL"), 2);
  // The membership goes with its collection although asset a lives on.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM asset_collections"), 0);

  exec(db(), "DELETE FROM tags WHERE id = 't2';");
  // Of the three rows only (a, t2) goes, which leaves (a, t1) and (b, t1).
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM asset_tags"), 2);
  exec(db(), "DELETE FROM assets WHERE id = 'a';");
  // Counts cannot be negative, so a sum of 0 proves that all four are 0. The first is limited to
  // asset a because b rightly keeps its tag t1.
  EXPECT_EQ(count(db(),
                  "SELECT (SELECT COUNT(*) FROM asset_tags WHERE asset_id='a') + "
                  "(SELECT COUNT(*) FROM asset_prompts) + (SELECT COUNT(*) FROM analyses) + "
                  "(SELECT COUNT(*) FROM asset_colors)"),
            0);
  // This needs asset b to be still there: an UPDATE that matches no row would not evaluate the
  // CHECK and would pass.
  EXPECT_EQ(exec_error(db(), "UPDATE assets SET library_hidden = 2 WHERE id = 'b';"),
            "db: CHECK constraint failed: library_hidden IN (0, 1)");
  // Removing asset a took its links to tags but not the tags, so the name 'one' is still held by
  // t1.
  EXPECT_EQ(exec_error(db(), "INSERT INTO tags (id, name) VALUES ('t3', 'one');"),
            "db: UNIQUE constraint failed: tags.name");
}

// A colour row never outlives or loses its asset, also for a writer that leaves the foreign
// keys off: the palette counts rely on it.
TEST_F(Schema, ColourRowsKeepTheirAssetWithOrWithoutForeignKeys) {
  struct Step {
    const char* sql;
    const char* error;
  };
  // The steps run in order on the same rows, a:red, a:blue and b:red. The first four are refused
  // and change nothing, and OR IGNORE must not turn a refusal into a silent skip. Then a:blue
  // moves to b, b is replaced under its own id, and a is deleted together with a:red.
  const Step steps[] = {
      {"INSERT INTO asset_colors VALUES ('gone', 'red')", "FOREIGN KEY constraint failed"},
      {"INSERT OR IGNORE INTO asset_colors VALUES ('gone', 'red')",
       "FOREIGN KEY constraint failed"},
      {"UPDATE asset_colors SET asset_id = 'gone' WHERE asset_id = 'a'",
       "FOREIGN KEY constraint failed"},
      {"UPDATE assets SET id = 'a2' WHERE id = 'a'", "FOREIGN KEY constraint failed"},
      {"UPDATE assets SET id = 'c2' WHERE id = 'c'", ""},  // no colours: free to move
      {"UPDATE asset_colors SET asset_id = 'b' WHERE asset_id = 'a' AND bucket = 'blue'", ""},
      {"INSERT OR REPLACE INTO assets (id, name) VALUES ('b', 'again')", ""},
      {"DELETE FROM assets WHERE id = 'a'", ""},
  };
  for (bool keys : {true, false}) {
    SCOPED_TRACE(keys ? "foreign keys on" : "foreign keys off");
    exec(db(), std::string("PRAGMA foreign_keys=") + (keys ? "ON" : "OFF") + ";");
    // Both rounds start from the same three assets and three colours, whatever the steps of the
    // round before left behind.
    exec(db(), R"sql(
      DELETE FROM assets;
      INSERT INTO assets (id, name) VALUES ('a', 'a'), ('b', 'b'), ('c', 'c');
      INSERT INTO asset_colors VALUES ('a', 'red'), ('a', 'blue'), ('b', 'red');
    )sql");
    for (const auto& s : steps) {
      // Both modes must give the same error text, so a writer cannot tell from the message whether
      // the foreign keys were on.
      EXPECT_EQ(exec_error(db(), s.sql), *s.error ? std::string("db: ") + s.error : "") << s.sql;
    }
    // The modes differ only in the replaced asset b. With foreign keys on, REPLACE deletes the old
    // row and its colours cascade away, which leaves nothing. With them off, b:blue and b:red stay
    // and belong to the new row, which has the same id. In neither mode is a colour left without
    // an asset.
    EXPECT_EQ(
        text(db(),
             "SELECT coalesce(group_concat(asset_id || ':' || bucket), '') FROM (SELECT * FROM "
             "asset_colors ORDER BY 1, 2)"),
        keys ? "" : "b:blue,b:red");
  }
  exec(db(), "PRAGMA foreign_keys=ON;");
}

// The session list of the generation records follows every write of a record.
TEST_F(Schema, GenerationRecordSessionsFollowTheRecords) {
  exec(db(), "INSERT INTO assets (id, name) VALUES ('a', 'a');");
  struct Step {
    const char* sql;
    const char* rows;
  };
  // Each step starts from the rows the last one left. On the first insert g2 gets no row because
  // its payload is not JSON, yet the insert must succeed, and c gets none because its kind is
  // 'caption'. Later g2 gains a row once its payload is valid, and c gains one on becoming a
  // generation_meta and loses it when the payload has no session_id. Replacing g1 must leave one
  // row with S3, not a second one beside S2.
  const Step steps[] = {
      {"INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('g1', 'a', 'generation_meta', "
       "'{\"session_id\":\"S1\"}'), ('g2', 'a', 'generation_meta', 'broken'), ('c', 'a', "
       "'caption', '{\"session_id\":\"S1\"}')",
       "g1:S1"},
      {"UPDATE analyses SET payload = '{\"session_id\":\"S2\"}' WHERE id IN ('g1', 'g2')",
       "g1:S2,g2:S2"},
      {"UPDATE analyses SET kind = 'generation_meta' WHERE id = 'c'", "c:S1,g1:S2,g2:S2"},
      {"UPDATE analyses SET payload = '{}' WHERE id = 'c'", "g1:S2,g2:S2"},
      {"UPDATE analyses SET id = 'g9' WHERE id = 'g2'", "g1:S2,g9:S2"},
      {"UPDATE analyses SET kind = 'caption' WHERE id = 'g9'", "g1:S2"},
      {"INSERT OR REPLACE INTO analyses (id, asset_id, kind, payload) VALUES ('g1', 'a', "
       "'generation_meta', '{\"session_id\":\"S3\"}')",
       "g1:S3"},
      {"DELETE FROM analyses WHERE id = 'g1'", ""},
  };
  for (const auto& s : steps) {
    exec(db(), std::string(s.sql) + ";");
    // group_concat over no rows is NULL, hence the coalesce for the last step. The inner ORDER BY
    // makes the joined text comparable.
    EXPECT_EQ(text(db(),
                   "SELECT coalesce(group_concat(analysis_id || ':' || session_id), '') FROM "
                   "(SELECT * FROM generation_record_sessions ORDER BY 1)"),
              s.rows)
        << s.sql;
  }
}

// ---- search index -----------------------------------------------------------------------------

TEST_F(Schema, SearchRowFollowsCaptionsAndAnnotations) {
  // The asset's own insert has to create the search row; the first step, SELECT 1, changes nothing
  // and so checks that starting state.
  exec(db(), "INSERT INTO assets (id, name) VALUES ('a', '海边');");
  struct Step {
    const char* sql;
    const char* name;
    const char* prompt_body;
    const char* annotation;
  };
  // The steps build on each other. A caption counts only when its sections array has an element:
  // c0 has an empty one and c1 has none, while [1] in c3 is enough. Counted captions are joined by
  // a line break. From annotations the tokens of the objects in the shapes array are joined by a
  // space, so n1 gives "a b" without "odd", and n2, whose shapes is no array, gives nothing. The
  // broken JSON of n3 and c4 must add nothing and must not make the insert fail.
  const Step steps[] = {
      {"SELECT 1", "海边", "", ""},
      {"INSERT INTO analyses (id, asset_id, kind, payload) VALUES "
       "('c0', 'a', 'caption', '{\"text\":\"no sections\",\"sections\":[]}'), "
       "('c1', 'a', 'caption', '{\"text\":\"no sections either\"}')",
       "海边", "", ""},
      {"INSERT INTO analyses (id, asset_id, kind, payload) VALUES "
       "('c2', 'a', 'caption', '{\"text\":\"日落\",\"sections\":[{\"title\":\"光\"}]}')",
       "海边", "日落", ""},
      {"INSERT INTO analyses (id, asset_id, kind, payload) VALUES "
       "('c3', 'a', 'caption', '{\"text\":\"沙滩\",\"sections\":[1]}')",
       "海边", "日落\n沙滩", ""},
      {"INSERT INTO analyses (id, asset_id, kind, payload) VALUES "
       "('n1', 'a', 'annotation', '{\"shapes\":[{\"token\":\"a\"},\"odd\",{\"token\":\"b\"}]}'), "
       "('n2', 'a', 'annotation', '{\"shapes\":{\"token\":\"c\"}}'), "
       "('n3', 'a', 'annotation', 'not json at all'), "
       "('c4', 'a', 'caption', '{oops')",
       "海边", "日落\n沙滩", "a b"},
      {"UPDATE assets SET name = '海边日落' WHERE id = 'a'", "海边日落", "日落\n沙滩", "a b"},
      {"UPDATE analyses SET kind = 'caption_old' WHERE id = 'c2'", "海边日落", "沙滩", "a b"},
      {"DELETE FROM analyses WHERE id = 'n1'", "海边日落", "沙滩", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.sql);
    exec(db(), std::string(s.sql) + ";");
    // The row has to be replaced on a change; one added beside the old would still hold the right
    // text but make the asset turn up twice.
    EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM library_fts WHERE asset_id = 'a'"), 1);
    EXPECT_EQ(text(db(), "SELECT name FROM library_fts WHERE asset_id = 'a'"), s.name);
    EXPECT_EQ(text(db(), "SELECT prompt_body FROM library_fts WHERE asset_id = 'a'"),
              s.prompt_body);
    EXPECT_EQ(text(db(), "SELECT annotation FROM library_fts WHERE asset_id = 'a'"), s.annotation);
  }
  // The three characters searched for begin at the second character of the name 海边日落, so a match
  // shows that text is found inside a name and not only from its start.
  EXPECT_EQ(text(db(), "SELECT asset_id FROM library_fts WHERE library_fts MATCH '边日落'"), "a");
  exec(db(), "DELETE FROM assets WHERE id = 'a';");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM library_fts"), 0);
}

// ---- projects ---------------------------------------------------------------------------------

const char* const kProject = R"sql(
  INSERT INTO projects (id, name, workspace_path, workspace_key, created_at)
    VALUES ('P', 'p', '/w', 'w', 1), ('Q', 'q', '/q', 'q', 1);
  INSERT INTO creative_threads (id, project_id, title, origin, created_at, updated_at) VALUES
    ('T1', 'P', 't1', 'direct', 1, 1), ('T2', 'P', 't2', 'direct', 1, 1),
    ('QT', 'Q', 'qt', 'direct', 1, 1);
)sql";

TEST_F(Schema, ProjectDeletionIsBlockedByRunningWork) {
  struct Case {
    const char* what;
    const char* setup;
    const char* error;  // "" when the deletion goes through
  };
  // The first case gathers finished states that must not block: done, failed and cancelled jobs,
  // succeeded and cancelled agent runs, and a runs list whose entry "odd" is no object and has to
  // be passed over. In the waiting case the document's own run is done and so is the first list
  // entry, so the guard has to look through the whole list to find the second.
  const Case cases[] = {
      {"finished work only",
       "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES "
       "('t1', 'g', '{}', 'done', 1, 'P'), ('t2', 'g', '{}', 'failed', 1, 'P'), "
       "('t3', 'g', '{}', 'cancelled', 1, 'P');"
       "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
       "reference_asset_ids, project_id, snapshot_json, created_at, updated_at) VALUES "
       "('r1', 'c', 's', 'succeeded', 'i', '[]', 'P', '{}', 1, 1), "
       "('r2', 'c', 's', 'cancelled', 'i', '[]', 'P', '{}', 1, 1);"
       "INSERT INTO canvas_workflows VALUES ('P', 1, "
       "'{\"schema_version\":1,\"run\":{\"status\":\"done\"},\"runs\":[\"odd\",{\"status\":"
       "\"failed\"}]}');",
       ""},
      {"a queued job",
       "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES "
       "('t1', 'g', '{}', 'queued', 1, 'P');",
       "db: project has running generation or Agent work"},
      {"an unfinished agent run",
       "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt, "
       "reference_asset_ids, project_id, snapshot_json, created_at, updated_at) VALUES "
       "('r1', 'c', 's', 'polling', 'i', '[]', 'P', '{}', 1, 1);",
       "db: project has running generation or Agent work"},
      {"a waiting run in the runs list",
       "INSERT INTO canvas_workflows VALUES ('P', 1, "
       "'{\"schema_version\":1,\"run\":{\"status\":\"done\"},\"runs\":[{\"status\":\"done\"},"
       "{\"status\":\"waiting\"}]}');",
       "db: 请先停止项目内的工作流"},
      // Before-delete triggers fire newest first: the workflow guard speaks before the job guard.
      {"both a running job and a running workflow",
       "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES "
       "('t1', 'g', '{}', 'running', 1, 'P');"
       "INSERT INTO canvas_workflows VALUES ('P', 1, "
       "'{\"schema_version\":1,\"run\":{\"status\":\"running\"}}');",
       "db: 请先停止项目内的工作流"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool reopened : {false, true}) {
      // A new directory for each round, since a deletion that goes through would leave nothing for
      // the reopened round to test.
      ScratchDir dir;
      std::optional<Database> db(testing::open_at_version(dir / "library.db", kSchemaVersion));
      exec(*db, kProject);
      // This ledger row shows whether a deletion left traces: its status may change only if the
      // project really goes.
      exec(*db,
           "INSERT INTO marlinfold_sources VALUES (2, 'generation', 'g1', 'done', 'P', 'T1', "
           "NULL, NULL, 1, 1);");
      exec(*db, c.setup);
      if (reopened) {  // triggers read back from the file keep their order
        // The first connection is closed before the file is opened again, so the triggers come
        // from the stored schema and not from the connection that created them.
        db.reset();
        db.emplace(open_database(dir / "library.db").value());
      }
      EXPECT_EQ(exec_error(*db, "DELETE FROM projects WHERE id = 'P';"), c.error);
      // An empty expected error doubles as the flag for a deletion that goes through and picks the
      // expected counts below.
      const bool deleted = std::string(c.error).empty();
      // A refusal has to undo the whole statement: the project, the ledger status 'done' and both
      // threads T1 and T2 must be as before, even if another trigger had already run.
      EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM projects WHERE id = 'P'"), deleted ? 0 : 1);
      EXPECT_EQ(text(*db, "SELECT status FROM marlinfold_sources"), deleted ? "deleted" : "done");
      EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM creative_threads WHERE project_id = 'P'"),
                deleted ? 0 : 2);
    }
  }
}

TEST_F(Schema, DeletingProjectsAndThreadsMarksTheBackfillLedger) {
  exec(db(), kProject);
  // The three ledger rows cover different paths: g1 hangs on the thread deleted first, a1 on a
  // thread that goes only with the project and already has a diagnostic, and a2 has failed.
  exec(db(), R"sql(
    INSERT INTO marlinfold_sources VALUES
      (2, 'generation', 'g1', 'done', 'P', 'T1', NULL, NULL, 1, 1),
      (2, 'agent', 'a1', 'done', 'P', 'T2', NULL, 'moved once', 1, 1),
      (2, 'agent', 'a2', 'failed', 'P', 'T2', NULL, NULL, 1, 1);
    INSERT INTO task_queue (id, kind, payload, status, created_at, project_id, thread_id)
      VALUES ('job', 'g', '{}', 'done', 1, 'P', 'T1');
  )sql");
  exec(db(), "DELETE FROM creative_threads WHERE id = 'T1';");
  // Only the thread is cleared, as the project still exists at this point. NULL joined with ||
  // makes the whole text NULL, so columns expected to be empty are wrapped in IFNULL.
  EXPECT_EQ(text(db(),
                 "SELECT status || '|' || project_id || '|' || IFNULL(thread_id, '-') || "
                 "'|' || diagnostic FROM marlinfold_sources WHERE source_id = 'g1'"),
            "deleted|P|-|thread deleted after backfill");
  // The job outlives its thread and only loses the reference to it.
  EXPECT_EQ(text(db(), "SELECT IFNULL(thread_id, '-') FROM task_queue"), "-");

  exec(db(), "DELETE FROM projects WHERE id = 'P';");
  // The earlier diagnostic 'moved once' is kept and the new reason is added after a semicolon; g1
  // had none, so its text above starts with the reason itself.
  EXPECT_EQ(text(db(),
                 "SELECT status || '|' || IFNULL(project_id, '-') || '|' || "
                 "IFNULL(thread_id, '-') || '|' || diagnostic FROM marlinfold_sources "
                 "WHERE source_id = 'a1'"),
            "deleted|-|-|moved once; project deleted after backfill");
  // A failed entry keeps its status and gets no diagnostic when its project goes, so it can still
  // be told apart from work that was moved and later deleted.
  EXPECT_EQ(text(db(),
                 "SELECT status || IFNULL(diagnostic, '-') FROM marlinfold_sources "
                 "WHERE source_id = 'a2'"),
            "failed-");
  // The job, already without a thread, now loses its project too and still stays in the queue
  // table.
  EXPECT_EQ(text(db(), "SELECT IFNULL(project_id, '-') FROM task_queue"), "-");
}

TEST_F(Schema, ProjectSideTablesRefuseBadRows) {
  exec(db(), kProject);
  // Puts in the row that the first case repeats. The repeat differs only in its last value, which
  // shows that project and pack version alone make the key.
  exec(db(), "INSERT INTO onboarding_imports VALUES ('P', 'v1', 1);");
  // The message names the constraint that failed, so each row is meant to break just one rule. For
  // 'not json' the validity check has to speak first, because json_extract on malformed text would
  // raise an error of its own.
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO onboarding_imports VALUES ('P', 'v1', 2);",
       "db: UNIQUE constraint failed: onboarding_imports.project_id, "
       "onboarding_imports.pack_version"},
      {"INSERT INTO canvas_workflows VALUES ('P', 1, 'not json');",
       "db: CHECK constraint failed: json_valid(document_json)"},
      {"INSERT INTO canvas_workflows VALUES ('P', 1, '{\"schema_version\":2}');",
       "db: CHECK constraint failed: json_extract(document_json, '$.schema_version') = 1"},
      {"INSERT INTO canvas_workflows VALUES ('P', 0, '{\"schema_version\":1}');",
       "db: CHECK constraint failed: revision > 0"},
      {"INSERT INTO marlinfold_sources VALUES (1, 'agent', 'x', 'done', NULL, NULL, NULL, NULL, "
       "1, 1);",
       "db: CHECK constraint failed: backfill_version >= 2"},
      {"INSERT INTO marlinfold_sources VALUES (2, 'agent', 'x', 'done', NULL, NULL, '{', NULL, "
       "1, 1);",
       "db: CHECK constraint failed: region_json IS NULL OR json_valid(region_json)"},
      {"INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, title_source) "
       "VALUES ('R', 'r', '/r', 'r', 1, 'auto');",
       "db: CHECK constraint failed: title_source IN ('default', 'first_prompt', 'manual')"},
  };
  for (auto [sql, err] : cases) EXPECT_EQ(exec_error(db(), sql), err) << sql;
}

// ---- canvas -----------------------------------------------------------------------------------

const char* const kCanvas = R"sql(
  INSERT INTO assets (id, name) VALUES ('A', 'a');
  INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json,
                            x, y, width, height, created_at, updated_at) VALUES
    ('ref1', 'P', 'T1', 'asset', 'A', 'reference', '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('out1', 'P', 'T1', 'asset', 'A', 'output', '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('pr1', 'P', 'T1', 'prompt', NULL, NULL, '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('ag1', 'P', 'T1', 'agent_group', NULL, NULL, '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('pr2', 'P', 'T2', 'prompt', NULL, NULL, '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('out2', 'P', 'T2', 'asset', 'A', 'output', '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('free', 'P', NULL, 'asset', 'A', 'reference', '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
    ('qpr', 'Q', 'QT', 'prompt', NULL, NULL, '{"schema_version":1}', 0, 0, 1, 1, 1, 1);
)sql";

TEST_F(Schema, CanvasEdgesAreValidatedOnInsert) {
  exec(db(), kProject);
  exec(db(), kCanvas);
  struct Case {
    const char* id;
    const char* thread;
    const char* from;
    const char* to;
    const char* kind;
    const char* error;
  };
  // Accepted edges stay and later cases depend on them, so the order matters: e1, e3, e4 and e6
  // build the chain pr1, ag1, out1, pr2, out2. That is why e8, from out1 back to pr1, closes a
  // loop. e12 shows that a node linked to itself counts as one. e13 would close a loop as well,
  // but its endpoints do not suit an input, and that error is expected first. In e9 the target is
  // an asset with the role reference, whereas the accepted produced edges end at outputs.
  const Case cases[] = {
      {"e1", "T1", "pr1", "ag1", "input", ""},
      {"e2", "T1", "pr1", "out1", "input", "invalid canvas edge endpoints"},
      {"e3", "T1", "ag1", "out1", "produced", ""},
      {"e4", "T2", "out1", "pr2", "input", ""},  // an asset of another thread may feed an input
      {"e5", "T2", "pr1", "pr2", "input", "canvas edge crosses creative threads"},
      {"e6", "T2", "pr2", "out2", "produced", ""},
      {"e7", "T1", "free", "pr1", "input", ""},
      {"e8", "T1", "out1", "pr1", "retry", "canvas edge would create a cycle"},
      {"e9", "T1", "pr1", "ref1", "produced", "invalid canvas edge endpoints"},
      // out2 -> pr1 -> ag1 -> out1 -> pr2 -> out2: the loop runs through both threads
      {"e10", "T1", "out2", "pr1", "input", "canvas edge would create a cycle"},
      {"e11", "T1", "pr1", "qpr", "input", "invalid canvas edge endpoints"},
      {"e12", "T2", "pr2", "pr2", "input", "canvas edge would create a cycle"},
      {"e13", "T1", "ag1", "pr1", "input", "invalid canvas edge endpoints"},
  };
  for (const auto& c : cases) {
    auto sql = std::string("INSERT INTO canvas_edges VALUES ('") + c.id + "', 'P', '" + c.thread +
               "', '" + c.from + "', '" + c.to + "', '" + c.kind + "', 0, 1);";
    // The table holds the bare trigger message; the prefix is added only when an error is
    // expected, so that acceptance stays an empty string.
    const std::string want = *c.error ? std::string("db: ") + c.error : "";
    EXPECT_EQ(exec_error(db(), sql), want) << c.id;
  }
}

TEST_F(Schema, CanvasNodesAndViewsKeepTheirRules) {
  exec(db(), kProject);
  exec(db(), kCanvas);
  // The arguments are pasted in as SQL. thread and role bring their own quotes so that they can
  // also be NULL, while kind is quoted here. The random id keeps repeated calls from colliding.
  auto node = [](const char* thread, const char* kind, const char* role) {
    return std::string(
               "INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, "
               "payload_json, x, y, width, height, created_at, updated_at) VALUES "
               "(hex(randomblob(4)), 'P', ") +
           thread + ", '" + kind + "', 'A', " + role +
           ", '{\"schema_version\":1}', 0, 0, 1, 1, 1, 1);";
  };
  // Notes and reference assets may stand on the canvas without a thread.
  EXPECT_EQ(exec_error(db(), node("NULL", "note", "NULL")), "");
  EXPECT_EQ(exec_error(db(), node("NULL", "asset", "'reference'")), "");
  // An output or a prompt needs a thread, and an asset needs a role even when it has one. These
  // three check only that the row is refused, not the wording.
  EXPECT_NE(exec_error(db(), node("NULL", "asset", "'output'")), "");
  EXPECT_NE(exec_error(db(), node("NULL", "prompt", "NULL")), "");
  EXPECT_NE(exec_error(db(), node("'T1'", "asset", "NULL")), "");

  struct View {
    const char* values;
    const char* error;
  };
  // Both ends of the zoom range are allowed: 0.1 and 2.4 pass, 0.09 and 2.41 do not. The node qpr
  // and the thread QT exist but belong to project Q, so their mere existence is not enough. The
  // last row must be accepted and stay last, because the statements after the loop work on it.
  const View views[] = {
      {"('P', 0.1, NULL, NULL, 1)", ""},
      {"('P', 2.4, NULL, NULL, 1)", ""},
      {"('P', 0.09, NULL, NULL, 1)", "db: CHECK constraint failed: zoom BETWEEN 0.1 AND 2.4"},
      {"('P', 2.41, NULL, NULL, 1)", "db: CHECK constraint failed: zoom BETWEEN 0.1 AND 2.4"},
      {"('P', 1, 'qpr', NULL, 1)", "db: active canvas node belongs to another project"},
      {"('P', 1, NULL, 'QT', 1)", "db: focused creative thread belongs to another project"},
      {"('P', 1, 'pr1', 'T1', 1)", ""},
  };
  for (const auto& v : views) {
    // Each case starts without a view, so a row accepted earlier for project P cannot get in the
    // way of the next insert.
    exec(db(), "DELETE FROM canvas_views;");
    EXPECT_EQ(
        exec_error(db(), std::string("INSERT INTO canvas_views (project_id, zoom, "
                                     "active_node_id, focused_thread_id, updated_at) VALUES ") +
                             v.values + ";"),
        v.error)
        << v.values;
  }
  // The active node goes away: the reference is cleared and the update check lets that pass.
  exec(db(), "DELETE FROM canvas_nodes WHERE id = 'pr1';");
  EXPECT_EQ(text(db(), "SELECT IFNULL(active_node_id, '-') FROM canvas_views"), "-");
  // Ownership is checked on update as well as on insert; QT is again a real thread of the other
  // project.
  EXPECT_EQ(exec_error(db(), "UPDATE canvas_views SET focused_thread_id = 'QT';"),
            "db: focused creative thread belongs to another project");
  // A thread takes its nodes and edges with it.
  exec(db(), "DELETE FROM creative_threads WHERE id = 'T2';");
  // pr2 and out2 belonged to T2 until the delete, so the 0 comes from the cascade and not from a
  // thread that was empty.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM canvas_nodes WHERE thread_id = 'T2'"), 0);
}

TEST_F(Schema, CanvasOnlyAssetsReturnToTheLibraryWithTheirLastVisibleNode) {
  exec(db(), kProject);
  exec(db(), R"sql(
    INSERT INTO assets (id, name, library_hidden) VALUES ('H', 'h', 1);
    INSERT INTO canvas_nodes (id, project_id, thread_id, kind, asset_id, role, payload_json,
                              x, y, width, height, created_at, updated_at) VALUES
      ('n1', 'P', NULL, 'asset', 'H', 'reference', '{"schema_version":1}', 0, 0, 1, 1, 1, 1),
      ('n2', 'P', NULL, 'asset', 'H', 'reference', '{"schema_version":1}', 0, 0, 1, 1, 1, 1);
  )sql");
  // Hiding n1 leaves n2 visible, so the asset is still in use on the canvas and has to stay out of
  // the library.
  exec(db(), "UPDATE canvas_nodes SET hidden_at = 5 WHERE id = 'n1';");
  EXPECT_EQ(count(db(), "SELECT library_hidden FROM assets WHERE id = 'H'"), 1);
  // n2 was the last visible node. The row of n1 still exists, but with hidden_at set it no longer
  // counts, so the asset comes back to the library.
  exec(db(), "DELETE FROM canvas_nodes WHERE id = 'n2';");
  EXPECT_EQ(count(db(), "SELECT library_hidden FROM assets WHERE id = 'H'"), 0);
}

// ---- generation, agents, classification, creative records ------------------------------------

TEST_F(Schema, GenerationAndAgentRecordsFollowTheirOwners) {
  exec(db(), kProject);
  // r1 and r2 both have a NULL launch id, which a unique column allows more than once; only r3
  // holds a value, 'L1'. Asset A is used in three roles: as the final asset of r1, as the asset of
  // an artifact and as the target of a local run.
  exec(db(), R"sql(
    INSERT INTO assets (id, name) VALUES ('A', 'a');
    INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, status, intent_prompt,
        reference_asset_ids, project_id, snapshot_json, final_asset_id, created_at, updated_at,
        creative_launch_id) VALUES
      ('r1', 'c', 's', 'succeeded', 'i', '[]', 'P', '{}', 'A', 1, 1, NULL),
      ('r2', 'c', 's', 'succeeded', 'i', '[]', 'P', '{}', NULL, 1, 1, NULL),
      ('r3', 'c', 's', 'succeeded', 'i', '[]', 'P', '{}', NULL, 1, 1, 'L1');
    INSERT INTO cloud_agent_artifact_assets VALUES ('r1', 'art1', 'A', NULL, 1);
    INSERT INTO local_agent_runs (id, skill_id, target_asset_id, status, phase, checkpoint_json,
                                  created_at, updated_at) VALUES ('l1', 's', 'A', 'x', 'y', '{}', 1, 1);
    INSERT INTO generation_conversations (session_id, conversation_id) VALUES ('s1', 'c1');
  )sql");
  EXPECT_EQ(exec_error(db(),
                       "INSERT INTO cloud_agent_runs (run_id, conversation_id, skill_id, "
                       "status, intent_prompt, reference_asset_ids, snapshot_json, "
                       "created_at, updated_at, creative_launch_id) VALUES "
                       "('r4', 'c', 's', 'x', 'i', '[]', '{}', 1, 1, 'L1');"),
            "db: UNIQUE constraint failed: cloud_agent_runs.creative_launch_id");
  // The artifact id is unique over all runs: 'art1' belongs to r1 and is refused for r2 too.
  EXPECT_EQ(exec_error(db(),
                       "INSERT INTO cloud_agent_artifact_assets VALUES "
                       "('r2', 'art1', NULL, NULL, 1);"),
            "db: UNIQUE constraint failed: cloud_agent_artifact_assets.artifact_id");
  EXPECT_EQ(exec_error(db(),
                       "INSERT INTO generation_diagnostics (attempt_id, job_id, "
                       "request_json, phase, status, created_at, updated_at) VALUES "
                       "('d', 'j', '{x', 'p', 's', 1, 1);"),
            "db: CHECK constraint failed: json_valid(request_json)");
  // The insert gave no created_at, so the column's default has to supply the current time in Unix
  // seconds. The margin of five seconds covers the time between the insert and this query.
  EXPECT_LE(std::abs(count(db(), "SELECT created_at - unixepoch() FROM generation_conversations")),
            5);

  // The same deletion acts differently by owner: a local run goes with its target asset, while a
  // cloud run and its artifact row stay and only lose the reference.
  exec(db(), "DELETE FROM assets WHERE id = 'A';");
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM local_agent_runs"), 0);
  EXPECT_EQ(text(db(),
                 "SELECT IFNULL(final_asset_id, '-') FROM cloud_agent_runs "
                 "WHERE run_id = 'r1'"),
            "-");
  EXPECT_EQ(text(db(), "SELECT IFNULL(asset_id, '-') FROM cloud_agent_artifact_assets"), "-");
  exec(db(), "DELETE FROM projects WHERE id = 'P';");
  // r1, r2 and r3 outlive their project. The refused r4 was given no project and would have made
  // this 4 if it had got in.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM cloud_agent_runs WHERE project_id IS NULL"), 3);
}

TEST_F(Schema, AutomaticClassificationQueuesOnlyNewAssetsWhileSwitchedOn) {
  // Gives the queue as one sorted string, and an empty one for an empty queue, where group_concat
  // alone would be NULL.
  auto pending = [&] {
    return text(db(),
                "SELECT IFNULL(group_concat(asset_id), '') FROM "
                "(SELECT asset_id FROM local_auto_classification_pending ORDER BY asset_id)");
  };
  // Inserted while the switch is off. The list after switching on shows only n1 to n3, so assets
  // that were there before are not queued later.
  exec(db(), "INSERT INTO assets (id, name) VALUES ('old', 'o');");
  EXPECT_EQ(pending(), "");
  exec(db(), "UPDATE local_classification_state SET enabled = 1;");
  exec(db(), "INSERT INTO assets (id, name) VALUES ('n1', 'x'), ('n2', 'y'), ('n3', 'z');");
  EXPECT_EQ(pending(), "n1,n2,n3");
  // A stored observation for n1 settles it and takes it off the queue.
  exec(db(), "INSERT INTO local_visual_observations VALUES ('n1', 'm', 'd', 1);");
  // Enabled is written again with the value it has. That must neither empty the queue nor fill it
  // anew, so n1 does not return.
  exec(db(), "UPDATE local_classification_state SET enabled = 1, revision = 2;");  // unchanged
  EXPECT_EQ(pending(), "n2,n3");
  exec(db(), "DELETE FROM assets WHERE id = 'n3';");
  EXPECT_EQ(pending(), "n2");
  // Switching off drops what is still waiting, here n2.
  exec(db(), "UPDATE local_classification_state SET enabled = 0;");
  EXPECT_EQ(pending(), "");
}

TEST_F(Schema, CreativeRecordQueueFollowsEveryChange) {
  // Links a and b to the tag and c to the prompt, so that a change to either can be told apart by
  // the rows it reaches. The error is set on all queue rows last, so one that is empty later shows
  // that its row was queued again.
  exec(db(), R"sql(
    INSERT INTO assets (id, name, store_path) VALUES ('a', 'a', '/s/a.png'), ('b', 'b', '/s/b.png'),
                                                     ('c', 'c', '/s/c.png');
    INSERT INTO tags (id, name) VALUES ('t', 'tag');
    INSERT INTO asset_tags (asset_id, tag_id) VALUES ('a', 't'), ('b', 't');
    INSERT INTO prompts (id, body) VALUES ('p', 'x');
    INSERT INTO asset_prompts (asset_id, prompt_id) VALUES ('c', 'p');
    UPDATE creative_file_queue SET error = 'disk full';
  )sql");
  auto token = [&](const char* id) {
    return text(db(),
                std::string("SELECT token FROM creative_file_queue WHERE asset_id = '") + id + "'");
  };
  const auto a0 = token("a"), b0 = token("b"), c0 = token("c");
  // A full-length token here makes sure that the comparisons below work on real values and not on
  // missing rows.
  EXPECT_EQ(a0.size(), 32u);
  // The assets themselves are not touched; the change has to reach a and b through asset_tags and
  // leave c alone.
  exec(db(), "UPDATE tags SET name = 'renamed' WHERE id = 't';");
  EXPECT_NE(token("a"), a0);
  EXPECT_NE(token("b"), b0);
  // Tokens are drawn per row, so two assets changed by one statement still get different ones.
  EXPECT_NE(token("a"), token("b"));
  EXPECT_EQ(token("c"), c0);
  // Queueing a and b again cleared their errors, so only c still has 'disk full'.
  EXPECT_EQ(count(db(), "SELECT COUNT(*) FROM creative_file_queue WHERE error IS NOT NULL"), 1);
  // A new prompt text reaches c through asset_prompts in the same way.
  exec(db(), "UPDATE prompts SET body = 'y' WHERE id = 'p';");
  EXPECT_NE(token("c"), c0);
  exec(db(), "UPDATE assets SET store_path = '/s/a2.png' WHERE id = 'a';");
  EXPECT_EQ(text(db(), "SELECT source_path FROM creative_file_queue WHERE asset_id = 'a'"),
            "/s/a2.png");
  // The queue row outlives its asset and keeps the last path, which can no longer be looked up in
  // assets.
  exec(db(), "DELETE FROM assets WHERE id = 'a';");
  EXPECT_EQ(text(db(), "SELECT source_path FROM creative_file_queue WHERE asset_id = 'a'"),
            "/s/a2.png");
  // Read again at this point because the renaming already changed b's token; a comparison with b0
  // would pass even if the next delete did nothing.
  const auto b1 = token("b");
  // Deleting the tag removes its link rows as well, and b must be queued again although neither
  // the asset nor its file changed.
  exec(db(), "DELETE FROM tags WHERE id = 't';");
  EXPECT_NE(token("b"), b1);
}

TEST_F(Schema, ExternalReferencesStayHiddenUnlessLibraryMembers) {
  // Both assets start hidden and one UPDATE tries to show them all. They differ in library_member,
  // which is 0 for x and 1 for m.
  exec(db(), R"sql(
    INSERT INTO assets (id, name, library_hidden) VALUES ('x', 'x', 1), ('m', 'm', 1);
    INSERT INTO external_assets (asset_id, fingerprint, library_member) VALUES ('x', 'f1', 0),
                                                                               ('m', 'f2', 1);
    UPDATE assets SET library_hidden = 0;
  )sql");
  // The update is accepted as a whole, but x is hidden again while the member m stays visible.
  // Each entry is the id followed by the flag.
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(id || library_hidden) FROM "
                 "(SELECT * FROM assets ORDER BY id)"),
            "m0,x1");
}

}  // namespace
}  // namespace qv::db
