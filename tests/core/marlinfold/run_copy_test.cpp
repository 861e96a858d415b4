// backup-copy and run-copy end to end: the built program on real library files, checked with
// the sqlite3 and sqldiff programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/db_queries.h"
#include "common/scratch_dir.h"
#include "core/canvas/snapshot.h"
#include "core/marlinfold/tool.h"
#include "db/query_support.h"
#include "library_file.h"
#include "platform/process.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A library with work of every kind: two correlated conversations of a project, an unscoped
// conversation known only from its job, an agent run, and rows the back-fill must not touch.
void seed_history(LibraryFile& lib) {
  lib.project("p", "Proj");
  lib.asset("x", "/lib/x.png", 10);
  lib.meta("m1", "x",
           R"({"conversation_id":"c1","project_id":"p","prompt":"first",)"
           R"("job_id":"j1","turn_key":"k1"})",
           10);
  lib.meta("m2", "y",
           R"({"conversation_id":"c2","project_id":"p","prompt":"second",)"
           R"("references":["/lib/x.png"],"session_id":"s2"})",
           20);
  lib.job("j1", R"({"id":"j1","conversation_id":"c1","turn_key":"k1","prompt":"first"})", 9);
  lib.job("j9", R"({"prompt":"from a job","references":["/lib/x.png"]})", 30);
  lib.asset("fin", "", 40);
  lib.agent_run("r1", "agent work", R"(["x"])", std::nullopt, "fin",
                R"({"artifacts":[{"id":"art-r1"}]})", 40);
  lib.exec(
      "INSERT INTO tags (id,name) VALUES ('t','red'); INSERT INTO asset_tags (asset_id,tag_id) "
      "VALUES ('x','t');"
      "INSERT INTO folders (id,name) VALUES ('f','Folder');");
}

std::string sqlite(const fs::path& db, const std::string& sql) {
  return run_program_output("sqlite3", {db.string(), sql});
}

class CopyAndRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_sqlite_tools()) GTEST_SKIP() << "sqlite3 and sqldiff are needed";
  }
  // backup-copy of `lib` into a new rehearsal folder of this test.
  fs::path copy_of(LibraryFile& lib, const std::string& name = "copy.db") {
    lib.close();
    const fs::path folder =
        fs::canonical(dir.path()) / ("marlinfold-copy-" + std::to_string(++copies_));
    fs::create_directories(folder);
    const ToolRun run =
        run_marlinfold({"backup-copy", lib.path().string(), (folder / name).string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, (folder / name).string() + "\n");
    return folder / name;
  }
  nlohmann::json run_copy(const fs::path& db) {
    const ToolRun run = run_marlinfold({"run-copy", db.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    if (run.exit_code != 0) return nullptr;
    return nlohmann::json::parse(run.out);
  }
  void run_whole_history(int version);
  ScratchDir dir;
  int copies_ = 0;
};

TEST_F(CopyAndRun, CopyIsIdenticalCheckedAndLeavesNothingElse) {
  LibraryFile lib;
  seed_history(lib);
  const fs::path copy = copy_of(lib);
  EXPECT_EQ(run_program_output("sqldiff", {lib.path().string(), copy.string()}), "");
  const fs::path reference = dir / "ref.db";
  sqlite(lib.path(), ".backup " + reference.string());
  EXPECT_EQ(run_program_output("sqldiff", {reference.string(), copy.string()}), "");
  EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"copy.db"});
  EXPECT_EQ(sqlite(copy, "PRAGMA integrity_check"), "ok\n");

  // Through a link to the folder: the printed path is the canonical one.
  fs::create_directory_symlink(copy.parent_path(), dir / "via-link");
  const ToolRun run =
      run_marlinfold({"backup-copy", lib.path().string(), (dir / "via-link" / "two.db").string()});
  EXPECT_EQ(run.out, (copy.parent_path() / "two.db").string() + "\n");
}

TEST_F(CopyAndRun, RunCopyMigratesAnOldCopyAndDrawsEverySource) {
  for (int version : {20, qv::db::kSchemaVersion}) {
    SCOPED_TRACE(version);
    run_whole_history(version);
  }
}

void CopyAndRun::run_whole_history(int version) {
  LibraryFile lib(version);
  // A current library as the program leaves it: with what every open adds for speed.
  if (version == qv::db::kSchemaVersion) ASSERT_TRUE(qv::db::install_speed_support(lib.db()));
  seed_history(lib);
  const fs::path copy = copy_of(lib);
  const fs::path before = dir / "before.db";
  sqlite(copy, ".backup " + before.string());

  const auto report = run_copy(copy);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["generation"],
            (nlohmann::json{{"discovered", 3}, {"migrated", 3}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(report["agent"],
            (nlohmann::json{{"discovered", 1}, {"migrated", 1}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(report["generationLinkCountAfter"], 3);
  EXPECT_EQ(report["agentLinkCountAfter"], 1);
  // c2 used c1's output; the unscoped job's use of it does not join a project's thread.
  EXPECT_EQ(report["deterministicCorrelations"], 1);
  EXPECT_EQ(report["unexplainedDifferences"], nlohmann::json::array());
  EXPECT_EQ(report["failures"], nlohmann::json::array());

  EXPECT_EQ(sqlite(copy, "PRAGMA user_version"), std::to_string(qv::db::kSchemaVersion) + "\n");
  EXPECT_EQ(sqlite(copy, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite(copy, "PRAGMA foreign_key_check"), "");
  for (const char* table : {"assets", "analyses", "tags", "asset_tags", "folders",
                            "generation_conversations", "asset_collections", "prompts"}) {
    if (version != qv::db::kSchemaVersion)
      break;  // an older copy is migrated first, which changes these
    EXPECT_EQ(run_program_output("sqldiff", {"--table", table, before.string(), copy.string()}), "")
        << table;
  }
  // The stored report is the printed one, written compactly.
  const std::string stored = sqlite(copy, "SELECT payload_json FROM marlinfold_reports");
  EXPECT_EQ(nlohmann::json::parse(stored), report);
  EXPECT_EQ(stored.find(' '), std::string::npos);
  // Every canvas reads back through the snapshot reader.
  auto db = db::open_database_read_only(copy);
  ASSERT_TRUE(db.has_value());
  for (const char* project : {"p", "system-unarchived-creations"}) {
    auto snapshot = core::canvas::read_project_canvas_snapshot(*db, project);
    EXPECT_TRUE(snapshot.has_value()) << project << ": " << format_app_error(snapshot.error());
  }
  // The thread ids are the hashes of their group's smallest key.
  const std::string thread = sqlite(copy, "SELECT thread_id FROM task_queue WHERE id='j1'");
  const std::string expected =
      run_program_output("sh", {"-c",
                                "printf 'project-canvas-v2\\0thread\\0generation:c1' | "
                                "sha256sum | cut -c1-24"});
  EXPECT_EQ(thread, "history-thread-" + expected);

  // A second run finds everything done.
  const auto again = run_copy(copy);
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["generation"]["skipped"], 3);
  EXPECT_EQ(again["generation"]["migrated"], 0);
  EXPECT_EQ(again["agent"]["skipped"], 1);
  EXPECT_EQ(again["nodeCountAfter"], again["nodeCountBefore"]);
  EXPECT_EQ(sqlite(copy, "SELECT COUNT(*) FROM marlinfold_reports"), "2\n");
}

TEST_F(CopyAndRun, ACopyThatAnotherRunHoldsIsRefusedUntouched) {
  LibraryFile lib;
  seed_history(lib);
  const fs::path copy = copy_of(lib);
  const fs::path linked = dir.path() / "marlinfold-copy-link";
  fs::create_directory_symlink(copy.parent_path(), linked);
  {
    // What a running run-copy holds, here in this process.
    auto held = core::marlinfold::lock_copy_for_run(copy);
    ASSERT_TRUE(held.has_value()) << held.error();
    for (const fs::path& path : {copy, linked / copy.filename()}) {
      const ToolRun refused = run_marlinfold({"run-copy", path.string()});
      EXPECT_EQ(refused.exit_code, 1) << path;
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, "marlinfold: 拒绝迁移：另一个 run-copy 正在处理这份数据库副本\n");
      auto again = core::marlinfold::lock_copy_for_run(path);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), core::marlinfold::kCopyInUse);
    }
    EXPECT_EQ(run_program_output("sqldiff", {lib.path().string(), copy.string()}), "");
  }
  // Released: the run goes ahead.
  const auto report = run_copy(copy);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["generation"]["migrated"], 3);
}

TEST_F(CopyAndRun, AFailedSourceIsRecordedAndTriedAgain) {
  LibraryFile lib;
  lib.meta("m1", "o1", R"({"conversation_id":"c","prompt":"  "})");
  lib.meta("m2", "o2", R"({"conversation_id":"ok","prompt":"fine"})");
  const fs::path copy = copy_of(lib);
  const auto report = run_copy(copy);
  ASSERT_FALSE(report.is_null());
  const std::string message = "generation c: project canvas: prompt must not be empty";
  EXPECT_EQ(report["failures"], nlohmann::json::array({message}));
  EXPECT_EQ(report["generation"]["failed"], 1);
  EXPECT_EQ(sqlite(copy,
                   "SELECT status||'|'||COALESCE(thread_id,'-')||'|'||diagnostic FROM "
                   "marlinfold_sources WHERE source_id='c'"),
            "failed|-|" + message + "\n");
  // Nothing of it stays: one thread, the good source's.
  EXPECT_EQ(sqlite(copy, "SELECT COUNT(*) FROM creative_threads"), "1\n");

  sqlite(copy,
         "UPDATE analyses SET payload='{\"conversation_id\":\"c\",\"prompt\":\"now\"}' "
         "WHERE id='m1'");
  const auto again = run_copy(copy);
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["generation"]["migrated"], 1);
  EXPECT_EQ(again["generation"]["skipped"], 1);
  EXPECT_EQ(sqlite(copy,
                   "SELECT status||'|'||COALESCE(diagnostic,'-') FROM marlinfold_sources "
                   "WHERE source_id='c'"),
            "done|-\n");
}

TEST_F(CopyAndRun, AConversationLinkedBeforeTheLedgerIsCountedAsDone) {
  LibraryFile lib;
  lib.project("p");
  lib.exec(
      "INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES "
      "('p','{\"schema_version\":1}',1,1);"
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      "('app','p','t','direct',1,1);"
      "INSERT INTO thread_generation_links (thread_id,generation_conversation_id,created_at) "
      "VALUES ('app','c',1);");
  lib.meta("m1", "o1", R"({"conversation_id":"c","prompt":"x"})");
  const fs::path copy = copy_of(lib);
  const auto report = run_copy(copy);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["generation"]["skipped"], 1);
  EXPECT_EQ(report["nodeCountAfter"], 0);
  EXPECT_EQ(sqlite(copy,
                   "SELECT status||'|'||project_id||'|'||thread_id||'|'||diagnostic FROM "
                   "marlinfold_sources"),
            "done|p|app|already projected before v2 ledger\n");
}

TEST_F(CopyAndRun, AHalfDrawnSourceOfAnInterruptedRunIsRedrawnWhole) {
  LibraryFile lib;
  lib.meta("m1", "o1", R"({"conversation_id":"c","turn_key":"k1","job_id":"j","prompt":"a"})");
  lib.meta("m2", "o2", R"({"conversation_id":"c","turn_key":"k2","job_id":"j","prompt":"b"})");
  const fs::path copy = copy_of(lib);
  ASSERT_FALSE(run_copy(copy).is_null());
  const std::string whole = sqlite(copy,
                                   "SELECT group_concat(id) FROM (SELECT id FROM "
                                   "canvas_nodes ORDER BY id)");
  // What a run killed inside the apply leaves: the row written before it, the link, some cards.
  sqlite(copy,
         "UPDATE marlinfold_sources SET status='failed',thread_id=NULL,diagnostic='interrupted';"
         "DELETE FROM canvas_nodes WHERE id LIKE 'gen-%:k2:%';");
  const auto report = run_copy(copy);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["generation"]["migrated"], 1);
  EXPECT_EQ(report["unexplainedDifferences"], nlohmann::json::array());
  EXPECT_EQ(sqlite(copy,
                   "SELECT group_concat(id) FROM (SELECT id FROM canvas_nodes ORDER BY "
                   "id)"),
            whole);
  EXPECT_EQ(sqlite(copy, "SELECT COUNT(*) FROM thread_generation_links"), "1\n");
}

// Older runs whose snapshots name no visible artifact all fall back to the same artifact id; the
// mapping table holds artifact ids unique over all runs, so each run keeps its row under its own.
TEST_F(CopyAndRun, RunsWithoutANamedArtifactEachKeepTheirFinalCard) {
  LibraryFile lib;
  const struct {
    const char* run;
    const char* snapshot;
  } runs[] = {
      {"r1", "{}"},
      {"r2", R"({"artifacts":[]})"},
      {"r3", R"({"artifacts":[{"id":"hidden","user_visible":false},{"id":7}]})"},
  };
  for (const auto& r : runs) {
    lib.asset(std::string("fin-") + r.run, "", 40);
    lib.agent_run(r.run, "agent work", "[]", std::nullopt, std::string("fin-") + r.run, r.snapshot,
                  40);
  }
  const fs::path copy = copy_of(lib);
  const auto report = run_copy(copy);
  ASSERT_FALSE(report.is_null());
  EXPECT_EQ(report["agent"],
            (nlohmann::json{{"discovered", 3}, {"migrated", 3}, {"skipped", 0}, {"failed", 0}}));
  EXPECT_EQ(report["failures"], nlohmann::json::array());
  EXPECT_EQ(report["unexplainedDifferences"], nlohmann::json::array());
  const std::string mapping =
      "SELECT group_concat(run_id||'|'||artifact_id||'|'||asset_id||'|'||node_id,'\n') FROM "
      "(SELECT * FROM cloud_agent_artifact_assets ORDER BY run_id)";
  const std::string rows = sqlite(copy, mapping);
  EXPECT_EQ(rows,
            "r1|r1:legacy-final|fin-r1|agent-artifact:r1:0:legacy-final\n"
            "r2|r2:legacy-final|fin-r2|agent-artifact:r2:0:legacy-final\n"
            "r3|r3:legacy-final|fin-r3|agent-artifact:r3:0:legacy-final\n");
  // The cards keep the fallback as their artifact.
  EXPECT_EQ(sqlite(copy,
                   "SELECT DISTINCT json_extract(payload_json,'$.execution.artifact_id') FROM "
                   "canvas_nodes WHERE id LIKE 'agent-artifact:%'"),
            "legacy-final\n");

  // A repeat run meets its own rows and skips every run.
  const std::string nodes = sqlite(copy, "SELECT COUNT(*) FROM canvas_nodes");
  const auto again = run_copy(copy);
  ASSERT_FALSE(again.is_null());
  EXPECT_EQ(again["agent"],
            (nlohmann::json{{"discovered", 3}, {"migrated", 0}, {"skipped", 3}, {"failed", 0}}));
  EXPECT_EQ(again["unexplainedDifferences"], nlohmann::json::array());
  EXPECT_EQ(sqlite(copy, mapping), rows);
  EXPECT_EQ(sqlite(copy, "SELECT COUNT(*) FROM canvas_nodes"), nodes);
}

TEST_F(CopyAndRun, ALinkLeftBehindFailsTheReconciliationAfterStoringTheReport) {
  LibraryFile lib;
  lib.meta("m1", "o1", R"({"conversation_id":"c","prompt":"a"})");
  const fs::path copy = copy_of(lib);
  ASSERT_FALSE(run_copy(copy).is_null());
  // The ledger says done but the link is gone.
  sqlite(copy, "DELETE FROM thread_generation_links");
  const ToolRun run = run_marlinfold({"run-copy", copy.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  const std::string id = sqlite(copy, "SELECT id FROM marlinfold_reports ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(run.err, "marlinfold: PB5 reconciliation failed (report " + id.substr(0, 26) +
                         "): 1 completed ledger sources have no matching execution link\n");
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// Another program writes to the library while it is copied: the copy waits, starts over as
// SQLite's online backup does, and what it ends with is whole.
TEST_F(CopyAndRun, CopyOfALibraryBeingWrittenIsWhole) {
  LibraryFile lib;
  seed_history(lib);
  lib.exec("BEGIN");
  for (int i = 0; i < 3000; ++i) lib.asset("bulk-" + std::to_string(i));
  lib.exec("COMMIT");
  const fs::path folder = fs::canonical(dir.path()) / "marlinfold-copy-live";
  fs::create_directories(folder);

  platform::ProcessOptions o;
  o.program = QV_MARLINFOLD_BIN;
  o.args = {"backup-copy", lib.path().string(), (folder / "live.db").string()};
  o.stdout_mode = platform::Stdio::File;
  o.stdout_file = dir / "out";
  auto child = platform::ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  // Writes while the copy runs, one small transaction each, until it has ended.
  int written = 0;
  for (;; ++written) {
    auto ended = child->try_wait();
    ASSERT_TRUE(ended.has_value());
    if (*ended) {
      EXPECT_TRUE((*ended)->success());
      break;
    }
    if (written < 2000) lib.asset("live-" + std::to_string(written));
  }
  EXPECT_EQ(sqlite(folder / "live.db", "PRAGMA integrity_check"), "ok\n");
  // The copy holds the library as it was at one moment: a whole number of the writes.
  const std::int64_t copied =
      std::stoll(sqlite(folder / "live.db", "SELECT COUNT(*) FROM assets WHERE id LIKE 'live-%'"));
  EXPECT_GE(copied, 0);
  EXPECT_LE(copied, written);
}

}  // namespace
}  // namespace qv::test
