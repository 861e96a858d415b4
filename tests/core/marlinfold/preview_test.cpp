/*
 * Runs the built program's preview command on scratch library files and checks the JSON report it
 * prints. The first test builds libraries at several schema versions, alters them with one
 * statement and looks at single fields of the parsed report. The second seeds projects,
 * generations, an agent run and ledger rows, then compares the whole output as text. It also
 * compares the file's bytes and modification time from before and after the run, since a preview
 * must not write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/scratch_dir.h"
#include "db/migrations.h"
#include "library_file.h"

namespace qv::test {
namespace {

// Closes the library before the program opens it, then parses what was printed. An exit code or
// stderr mismatch is only recorded, so parsing still goes ahead, and output that is not JSON
// throws and fails the calling test.
nlohmann::ordered_json preview_of(LibraryFile& lib) {
  lib.close();
  const ToolRun run = run_marlinfold({"preview", lib.path().string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("}\n"));
  return nlohmann::ordered_json::parse(run.out);
}

TEST(Preview, LineageFollowsTheSchemaMarkers) {
  struct Case {
    const char* name;
    int version;
    const char* sql;
    const char* lineage;
    bool canvases;
  };
  const std::vector<Case> cases = {
      {"current", 44, "SELECT 1", "project-canvas-v21-v23", true},
      {"released v20", 20, "SELECT 1", "formal-v20-or-earlier", false},
      {"development v22", 22, "CREATE TABLE creative_sessions (id TEXT)",
       "unpublished-canvas-session-v21-v23; rebuild from v20 backup", true},
      {"development v20 with sessions", 20, "CREATE TABLE creative_sessions (id TEXT)",
       "unpublished-canvas-session-v21-v23; rebuild from v20 backup", false},
      {"v30 without either table", 20, "PRAGMA user_version=30", "unknown-incompatible", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is built at the case's version and the SQL then changes it, so number and tables
    // can disagree: the last case keeps version 20 tables under user_version 30.
    LibraryFile lib(c.version);
    lib.exec(c.sql);
    const auto report = preview_of(lib);
    EXPECT_EQ(report["migrationLineage"], c.lineage);
    EXPECT_EQ(report["hasProjectCanvases"], c.canvases);
    EXPECT_EQ(report["generation"]["skipped"], 0);
    EXPECT_EQ(report["agent"]["failed"], 0);
  }
}

struct FileState {
  std::string bytes;
  struct timespec mtime {};
};
// Takes the modification time as well as the bytes, because a rewrite with equal content would
// show only in the time.
FileState state_of(const std::filesystem::path& p) {
  FileState s{read_file(p)};
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  s.mtime = st.st_mtim;
  return s;
}

TEST(Preview, ReportsThePlanInItsOwnOrderAndChangesNothing) {
  LibraryFile lib;
  lib.project("p", "Proj");
  lib.asset("x", "/lib/x.png");
  lib.meta("m1", "x", R"({"conversation_id":"c","project_id":"p","prompt":"a"})");
  lib.meta("m2", "y",
           R"({"conversation_id":"c2","project_id":"p","prompt":"b",)"
           R"("references":["/lib/x.png"]})");
  lib.job("j1", R"({"conversation_id":"u","references":["/r"]})");
  lib.asset("f");
  lib.agent_run("r", "go", R"(["a","b","c"])", std::nullopt, "f");
  // The report is for back-fill version 2, so the version 3 row leaves c2 unskipped and only c
  // counts. The failed agent row counts although no run z exists.
  lib.exec(
      "INSERT INTO marlinfold_sources VALUES (2,'generation','c','done','p',NULL,NULL,NULL,1,1),"
      "(2,'agent','z','failed',NULL,NULL,NULL,NULL,1,1),"
      "(3,'generation','c2','done',NULL,NULL,NULL,NULL,1,1);");
  lib.close();
  const FileState before = state_of(lib.path());
  const ToolRun run = run_marlinfold({"preview", lib.path().string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const FileState after = state_of(lib.path());
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
  // Compared as text to pin key order and number format too. Nodes for p: c has prompt and output
  // (2), c2 adds a reference (3), giving 5. Unscoped: u has 2, run r has 6, giving 8.
  EXPECT_EQ(run.out, R"({
  "backfillVersion": 2,
  "schemaVersion": 44,
  "migrationLineage": "project-canvas-v21-v23",
  "hasUnpublishedCreativeSessions": false,
  "hasProjectCanvases": true,
  "generation": {
    "discovered": 3,
    "migrated": 0,
    "skipped": 1,
    "failed": 0
  },
  "agent": {
    "discovered": 1,
    "migrated": 0,
    "skipped": 0,
    "failed": 1
  },
  "assetCount": 3,
  "generationConversationCount": 0,
  "agentRunCount": 1,
  "existingProjectCount": 1,
  "targetProjectCount": 2,
  "targetThreadCount": 3,
  "estimatedNodeCount": 13,
  "deterministicCorrelations": 1,
  "deterministicMerges": 1,
  "unscopedShardRule": "estimated unscoped nodes 8 <= 1000; one 未归档创作 project",
  "projectSourceDistribution": [
    {
      "projectId": null,
      "generationSources": 1,
      "agentSources": 1,
      "estimatedNodes": 8
    },
    {
      "projectId": "p",
      "generationSources": 2,
      "agentSources": 0,
      "estimatedNodes": 5
    }
  ],
  "canvases": [
    {
      "projectId": "p",
      "projectName": "Proj",
      "sourceCount": 2,
      "threadCount": 1,
      "estimatedNodes": 5,
      "estimatedWidth": 1020.0,
      "estimatedHeight": 560.0
    },
    {
      "projectId": "system-unarchived-creations",
      "projectName": "未归档创作",
      "sourceCount": 2,
      "threadCount": 2,
      "estimatedNodes": 8,
      "estimatedWidth": 1020.0,
      "estimatedHeight": 840.0
    }
  ]
}
)");
}

}  // namespace
}  // namespace qv::test
