/*
 * Checks what a project deletion would remove before anything is removed. One group of tests
 * counts work that still blocks a deletion: queued tasks, workflow documents and agent runs.
 * Another builds assets with different ties and expects the analysis to sort each into exclusive,
 * shared or unsafe, where only exclusive assets and their files may go. The analysis also yields a
 * confirmation that changes with the files, so a deletion can be bound to the state that was
 * shown. The last tests cover discarding a project while keeping its assets, and the JSON form of
 * the outcome.
 */
#include "core/project_deletion/deletion_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/error_text.h"
#include "common/test_library.h"

namespace qv::core::project_deletion {
namespace {
namespace fs = std::filesystem;

using test::text_of;

// Holds a library with projects p1 and p2, each with one thread. p1 is the project being deleted
// in most tests, and p2 supplies the foreign references that should keep an asset.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    lib.add_project("p2");
    lib.exec(
        "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
        "('t1','p1','t','direct',1,1),('t2','p2','t','direct',1,1);");
  }
  // Locks the connection for the length of the call only. A test that already holds the connection
  // calls the core function directly instead of going through this helper or unfinished().
  Result<ProjectDeletionPlan> analyze(const std::string& project = "p1") {
    auto conn = lib.db().lock();
    return analyze_project_deletion(conn, lib.paths(), nullptr, project);
  }
  Result<UnfinishedWork> unfinished() {
    auto conn = lib.db().lock();
    return count_unfinished_project_work(conn, "p1");
  }

 public:
  // Public because the arrange functions in the sorting test reach it through a Plan&, which
  // protected access from the derived test class would not allow.
  test::TestLibrary lib;
};

TEST_F(Plan, UnfinishedWorkIsCountedAndRefused) {
  lib.exec(
      "INSERT INTO task_queue (id,kind,payload,status,created_at,project_id) VALUES "
      "('q1','gen','{}','queued',1,'p1'),('q2','gen','{}','done',1,'p1'),"
      "('q3','gen','{}','running',1,'p2');"
      "INSERT INTO canvas_workflows (project_id,revision,document_json) VALUES "
      "('p1',1,'{\"schema_version\":1,\"runs\":[{\"status\":\"done\"},{\"status\":\"waiting\"}]}')"
      ";");
  auto work = unfinished();
  ASSERT_TRUE(work.has_value()) << text_of(work.error());
  // The two are q1, which is queued, and the workflow, which has a waiting run. q2 is done and q3
  // belongs to p2, so neither counts.
  EXPECT_EQ(work->generation, 2);
  EXPECT_EQ(work->agent, 0);
  auto conn = lib.db().lock();
  auto r = ensure_no_unfinished_project_work(conn, "p1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text_of(r.error()),
            "项目仍有未完成任务（生成 2，Agent 0），请等待任务终态且已接受结果完成入库后再删除");
}

TEST_F(Plan, WorkflowDocumentsCountWhileASingleOrParallelRunIsActive) {
  // A document may hold one run under "run" or several under "runs", and both are looked at. In
  // the last case the running status sits in an object inside a nested array; only direct entries
  // of "runs" are examined, so the count is 0.
  const struct {
    std::string document;
    std::int64_t generation;
  } cases[] = {
      {R"({"schema_version":1,"nodes":[],"run":null})", 0},
      {R"({"schema_version":1,"nodes":[],"run":{"status":"running"}})", 1},
      {R"({"schema_version":1,"nodes":[],"run":{"status":"stopped"},"runs":[]})", 0},
      {R"({"schema_version":1,"nodes":[],"runs":[{"status":"stopped"},{"status":"running"}]})", 1},
      // One document counts once, however many of its runs are active.
      {R"({"schema_version":1,"nodes":[],"runs":[{"status":"running"},{"status":"waiting"}]})", 1},
      // Entries that are no objects have no status and must not fail the count.
      {R"({"schema_version":1,"nodes":[],"runs":["running",3,null,{"status":"waiting"}]})", 1},
      {R"({"schema_version":1,"nodes":[],"runs":["running",[{"status":"running"}]]})", 0},
  };
  for (const auto& k : cases) {
    {
      // The inner block releases the connection before unfinished() locks it again.
      auto conn = lib.db().lock();
      ASSERT_TRUE(conn.execute("DELETE FROM canvas_workflows"));
      ASSERT_TRUE(conn.execute("INSERT INTO canvas_workflows VALUES ('p1',1,?1)", k.document));
    }
    auto work = unfinished();
    ASSERT_TRUE(work.has_value()) << k.document << ": " << text_of(work.error());
    EXPECT_EQ(work->generation, k.generation) << k.document;
  }
}

TEST_F(Plan, AcceptedAgentResultCountsUntilIngested) {
  lib.add_asset("fin");
  // The run has succeeded in each case, so only feedback and snapshot differ. An accepted result
  // counts as unfinished until the snapshot carries an ingest marker, and a marker with an empty
  // fingerprint does not qualify. A rejected result has nothing left to ingest and never blocks.
  const struct {
    std::string feedback;
    std::string snapshot;
    std::int64_t agent;
  } cases[] = {
      {"accept", "{}", 1},
      {"reject", "{}", 0},
      {"accept",
       R"({"_quorvelleAgentIngestV1":{"schemaVersion":1,"fingerprint":"abc","completedAt":5}})", 0},
      {"accept",
       R"({"_quorvelleAgentIngestV1":{"schemaVersion":1,"fingerprint":"","completedAt":5}})", 1},
  };
  for (const auto& c : cases) {
    lib.exec("DELETE FROM cloud_agent_runs;");
    auto conn = lib.db().lock();
    ASSERT_TRUE(conn.execute("INSERT INTO cloud_agent_runs (run_id,conversation_id,skill_id,status,"
                             "intent_prompt,reference_asset_ids,project_id,snapshot_json,"
                             "feedback_action,final_asset_id,created_at,updated_at) VALUES "
                             "('r1','c','s','succeeded','x','[]','p1',?1,?2,'fin',1,1)",
                             c.snapshot, c.feedback)
                    .has_value());
    // Called directly because conn is still held here.
    auto work = count_unfinished_project_work(conn, "p1");
    ASSERT_TRUE(work.has_value());
    EXPECT_EQ(work->agent, c.agent) << c.feedback << " " << c.snapshot;
  }
}

TEST_F(Plan, SortsCandidatesIntoExclusiveSharedAndUnsafe) {
  // Each asset is a member of p1; the arrangement gives it its other tie.
  struct Case {
    std::string id;
    std::function<void(Plan&, const std::string&)> arrange;
    char group;  // 'e' exclusive, 's' shared, 'u' unsafe
  };
  // Wraps a statement as an arrange step. The text is captured by value because the returned
  // function runs after this call has ended.
  auto sql = [](std::string s) { return [s](Plan& t, const std::string&) { t.lib.exec(s); }; };
  // The ids begin with a to i, so table order and sorted order agree and the exclusive list can be
  // compared directly. Cases e and f differ only in where the id appears in p2's canvas: as a
  // value, even deeply nested, it is a reference and keeps the asset; as an object key it is not.
  const Case cases[] = {
      {"a-plain", nullptr, 'e'},
      {"b-other-member", sql("INSERT INTO project_assets VALUES ('p2','b-other-member',1);"), 's'},
      {"c-collection",
       sql("INSERT INTO folders (id,name,kind) VALUES ('col','c','collection');"
           "INSERT INTO asset_collections VALUES ('c-collection','col',1);"),
       's'},
      {"d-external",
       sql("INSERT INTO external_assets (asset_id,fingerprint) VALUES "
           "('d-external','x');"),
       's'},
      {"e-value-in-other-canvas",
       sql("INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
           "created_at,updated_at) VALUES ('n1','p2','t2','note',"
           "'{\"schema_version\":1,\"deep\":[{\"ref\":\"e-value-in-other-canvas\"}]}',0,0,1,1,1,1)"
           ";"),
       's'},
      {"f-key-in-other-canvas",
       sql("INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
           "created_at,updated_at) VALUES ('n2','p2','t2','note',"
           "'{\"schema_version\":1,\"f-key-in-other-canvas\":1}',0,0,1,1,1,1);"),
       'e'},
      {"g-path-in-workflow",
       [](Plan& t, const std::string& id) {
         std::string path = t.lib.store_path(id).string();
         // Upper case makes the stored text differ from the real path, so the tie is found only if
         // paths are compared without regard to case.
         for (auto& ch : path) ch = static_cast<char>(std::toupper(ch));
         auto conn = t.lib.db().lock();
         ASSERT_TRUE(
             conn.execute("INSERT INTO canvas_workflows (project_id,revision,document_json) "
                          "VALUES ('p2',1,?1)",
                          "{\"schema_version\":1,\"nodes\":[\"" + path + "\"]}")
                 .has_value());
       },
       's'},
      {"h-own-origin",
       [](Plan& t, const std::string& id) {
         auto conn = t.lib.db().lock();
         ASSERT_TRUE(
             conn.execute("UPDATE assets SET origin_path=store_path WHERE id=?1", id).has_value());
       },
       'u'},
      {"i-outside-file",
       [](Plan& t, const std::string& id) {
         auto conn = t.lib.db().lock();
         // The stored image is still inside the library, but one file outside is enough to keep
         // the whole asset, and none of its files enter the plan.
         ASSERT_TRUE(conn.execute("UPDATE assets SET thumb_path='/etc/hostname' WHERE id=?1", id)
                         .has_value());
       },
       'u'},
  };
  for (const auto& c : cases) {
    lib.add_asset(c.id);
    lib.add_member("p1", c.id);
  }
  // Runs only after all assets and memberships exist, since the arrangements insert rows that
  // refer to them or update them.
  for (const auto& c : cases) {
    if (c.arrange) c.arrange(*this, c.id);
  }
  auto plan = analyze();
  ASSERT_TRUE(plan.has_value()) << text_of(plan.error());
  std::vector<std::string> want_exclusive;
  std::uint64_t shared = 0, unsafe = 0;
  std::set<fs::path> want_files;
  for (const auto& c : cases) {
    if (c.group == 'e') {
      want_exclusive.push_back(c.id);
      // The plan reports resolved paths, so the expected ones are resolved too; a library root
      // reached through a link would otherwise not match.
      want_files.insert(fs::canonical(lib.store_path(c.id)));
      want_files.insert(fs::canonical(lib.thumb_path(c.id)));
    }
    shared += c.group == 's';
    unsafe += c.group == 'u';
  }
  // Only a and f are exclusive, each with an image and a thumbnail, which gives 2 assets and 4
  // files. b, c, d, e and g make 5 shared, and h and i make 2 unsafe.
  EXPECT_EQ(plan->exclusive_asset_ids, want_exclusive);
  EXPECT_EQ(plan->exclusive_files, want_files);
  EXPECT_EQ(plan->exclusive_asset_count, want_exclusive.size());
  EXPECT_EQ(plan->exclusive_file_count, want_files.size());
  EXPECT_EQ(plan->preserved_shared_count, shared);
  EXPECT_EQ(plan->preserved_unsafe_count, unsafe);
  EXPECT_EQ(plan->confirmation.size(), 64u);
}

TEST_F(Plan, OwnAnalysesDoNotKeepAnAssetButOthersDo) {
  lib.add_asset("a");
  lib.add_asset("b");
  lib.add_member("p1", "a");
  lib.add_member("p1", "b");
  // Both analyses belong to a. x1 mentions a itself, which does not hold it back. x2 mentions b,
  // and that keeps b even though the analysis belongs to another asset of the same project.
  lib.exec(
      "INSERT INTO analyses (id,asset_id,kind,payload) VALUES "
      "('x1','a','generation_meta','{\"source\":\"a\"}'),"
      "('x2','a','generation_meta','{\"source\":\"b\"}');");
  auto plan = analyze();
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->exclusive_asset_ids, std::vector<std::string>{"a"});
  EXPECT_EQ(plan->preserved_shared_count, 1u);
}

TEST_F(Plan, UnparsableTaskOfTheProjectKeepsEveryCandidate) {
  lib.add_asset("a");
  lib.add_member("p1", "a");
  // A payload that cannot be parsed might refer to any asset, so the analysis assumes the worst
  // and keeps all candidates as shared instead of failing.
  lib.exec(
      "INSERT INTO task_queue (id,kind,payload,status,created_at,project_id) VALUES "
      "('q1','gen','not json','failed',1,'p1');");
  auto plan = analyze();
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->exclusive_asset_ids.empty());
  EXPECT_EQ(plan->preserved_shared_count, 1u);
}

TEST_F(Plan, BuiltinProjectsAndSharedFilesKeepEverything) {
  // The asset has no tie besides b1, so it is the builtin kind of the project that keeps it.
  lib.add_project({.id = "b1", .kind = "builtin"});
  lib.add_asset("a");
  lib.add_member("b1", "a");
  auto plan = analyze("b1");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->preserved_shared_count, 1u);
  EXPECT_TRUE(plan->exclusive_files.empty());

  // Two candidates of one project that share a file are both kept.
  lib.add_asset_at("s1", lib.paths().images_dir / "same.png");
  // Deleting either asset would take the file away from the other, so both count as shared
  // although p1 is their only project.
  lib.add_asset_at("s2", lib.paths().images_dir / "same.png");
  lib.add_member("p1", "s1");
  lib.add_member("p1", "s2");
  plan = analyze();
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->exclusive_asset_ids.empty());
  EXPECT_EQ(plan->preserved_shared_count, 2u);
}

TEST_F(Plan, ConfirmationFollowsTheFilesAndMissingProjectsFail) {
  lib.add_asset("a");
  lib.add_member("p1", "a");
  auto first = analyze();
  auto second = analyze();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(first->confirmation, second->confirmation);
  // Only the modification time moves; the content and the set of exclusive assets stay the same.
  // The confirmation must still change, so that one taken earlier no longer matches the files.
  fs::last_write_time(lib.store_path("a"),
                      fs::last_write_time(lib.store_path("a")) + std::chrono::seconds(5));
  auto touched = analyze();
  ASSERT_TRUE(touched.has_value());
  EXPECT_NE(touched->confirmation, first->confirmation);
  EXPECT_EQ(touched->exclusive_asset_ids, first->exclusive_asset_ids);

  // An unknown project is an error, not an empty plan that could be confirmed.
  auto missing = analyze("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(text_of(missing.error()), "db: Query returned no rows");
}

TEST_F(Plan, DiscardProjectRemovesOnlyTheRow) {
  lib.add_asset("a");
  lib.add_member("p1", "a");
  auto out = discard_project(lib.db(), "p1");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->removed_members, 1u);
  // The asset would be exclusive in a deletion plan, but discarding keeps members whatever their
  // ties and reports them here.
  EXPECT_EQ(out->preserved_shared, 1u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id='p1'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id='a'"), 1);
  EXPECT_TRUE(test::path_present(lib.store_path("a")));

  auto unknown = discard_project(lib.db(), "zz");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(text_of(unknown.error()), "not found: project zz");

  // A running task blocks discarding just as it blocks deletion, and the row of p2 must survive
  // the refusal.
  lib.exec(
      "INSERT INTO task_queue (id,kind,payload,status,created_at,project_id) VALUES "
      "('q1','gen','{}','running',1,'p2');");
  auto busy = discard_project(lib.db(), "p2");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id='p2'"), 1);
}

TEST(DeletionOutcome, SerializesInCommandKeyOrder) {
  ProjectDeletionOutcome o;
  o.cleanup_pending = {"x"};
  o.removed_members = 2;
  // Fields that were not set are still written, as 0 or an empty list, so a reader finds each key.
  // The order is fixed and not alphabetical, which a JSON object that sorts its keys would break.
  EXPECT_EQ(serialize_project_deletion_outcome(o).dump(),
            "{\"cleanup_pending\":[\"x\"],\"removed_members\":2,\"deleted_assets\":0,"
            "\"preserved_shared\":0,\"moved_assets\":0,\"failed_moves\":[]}");
}

}  // namespace
}  // namespace qv::core::project_deletion
