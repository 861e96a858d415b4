/*
 * Tests how one get from the service is merged into the stored row of a run. The snapshot is
 * replaced and the status follows the service, unless the row already holds a different terminal
 * status; feedback that is already stored also wins. Tests of races hold the reply at the backend,
 * change the row with SQL and then release it, so the write meets a row that differs from the one
 * first read. The Recovery tests cover the ingest checkpoint, which is added to the snapshot once
 * the run's artifacts have their places on a canvas.
 */
#include "core/agent_runs/refresh.h"

#include <future>

#include "common/child_output.h"
#include "core/agent_runs/agent_run_cloud.h"
#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/run_store.h"

namespace qv::core::agent_runs {
namespace {

using nlohmann::json;
using test::AgentRunObject;
using test::text_of;

// Runs off any canvas unless a test says otherwise: the projection has nothing to draw.
test::RunRow bare(std::string status = "running", std::string snapshot = "{}") {
  // Fills in status and snapshot and clears the three ids, which RunRow would otherwise set to its
  // own defaults.
  return {.status = std::move(status),
          .snapshot_json = std::move(snapshot),
          .project_id = std::nullopt,
          .thread_id = std::nullopt,
          .launch_id = std::nullopt};
}

class Refresh : public AgentRunCloud {
 protected:
  // Takes an id so that a test can ask for a run with no row; the other tests rely on r1.
  Result<CloudAgentRunRecord> refresh(const std::string& id = "r1") {
    return run(refresh_cloud_agent_run(lib.db(), *cloud, id));
  }
};

TEST_F(Refresh, StoresTheReplyCompactAndSorted) {
  test::insert_run(lib, bare());
  auto reply = AgentRunObject("awaiting_approval").approval("ap1", "pending");
  // zeta is given with b before a, and nested, so sorting the top level alone would not be enough
  // to pass.
  reply.run_field("progress", 0.5).run_field("zeta", json{{"b", 1}, {"a", 2}});
  script({reply.reply()});
  auto r = refresh();
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_EQ(r->status, "awaiting_approval");
  ASSERT_EQ(actions().size(), 1u);
  EXPECT_EQ(actions()[0], (json{{"action", "get"}, {"runId", "r1"}}));
  // The stored text is compact with keys sorted at every depth, as `jq -S -c .` writes it.
  const auto text = stored("snapshot_json");
  // nlohmann::json keeps object keys sorted and dump() adds no spaces, so text that survives
  // parsing and dumping unchanged was already compact and sorted.
  EXPECT_EQ(text, json::parse(text).dump());
  EXPECT_NE(text.find(R"("zeta":{"a":2,"b":1})"), std::string::npos);
  EXPECT_EQ(stored("status"), "awaiting_approval");
  // Read back by the sqlite3 program, the text is what jq -S -c makes of it.
  if (test::have_program("sqlite3") && test::have_program("jq")) {
    // Reads the database file from a separate process, which checks what was really stored. Both
    // programs end their output with a newline, which is removed before the comparison; without
    // the two programs this part is skipped.
    std::string raw = test::run_program(
        "sqlite3", {lib.db().path().string(), "SELECT snapshot_json FROM cloud_agent_runs"});
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    std::string canonical = test::run_program("jq", {"-S", "-c", "."}, raw);
    if (!canonical.empty() && canonical.back() == '\n') canonical.pop_back();
    EXPECT_EQ(raw, canonical);
  }
}

TEST_F(Refresh, TerminalStatusesAndFeedbackFromTheService) {
  struct Case {
    const char* stored_status;
    std::optional<std::string> stored_feedback;
    std::string reply_status;
    std::optional<std::string> reply_feedback;
    std::string want_status;
    std::string want_feedback;  // "" = NULL
    bool snapshot_replaced;
  };
  // In the first case a stored cancelled meets failed, and neither status nor snapshot changes. In
  // the second both sides say succeeded, so the snapshot and the feedback are still taken. In the
  // third the stored accept stands against the service's reject, while the snapshot is replaced.
  const std::vector<Case> cases = {
      {"cancelled", std::nullopt, "failed", std::nullopt, "cancelled", "", false},
      {"succeeded", std::nullopt, "succeeded", "accept", "succeeded", "accept", true},
      {"running", "accept", "running", "reject", "running", "accept", true},
      {"running", std::nullopt, "awaiting_result_feedback", "retry", "awaiting_result_feedback",
       "retry", true},
      // Only the exact texts are terminal.
      {"Cancelled", std::nullopt, "running", std::nullopt, "running", "", true},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh r1, since the outcome depends on the status and feedback stored
    // before the reply.
    lib.exec("DELETE FROM cloud_agent_runs");
    test::insert_run(lib, bare(c.stored_status, R"({"old":true})"));
    if (c.stored_feedback) {
      lib.exec("UPDATE cloud_agent_runs SET feedback_action='" + *c.stored_feedback + "'");
    }
    AgentRunObject reply(c.reply_status);
    if (c.reply_feedback) reply.feedback(*c.reply_feedback);
    script({reply.reply()});
    auto r = refresh();
    ASSERT_TRUE(r) << text_of(r.error());
    EXPECT_EQ(r->status, c.want_status) << c.stored_status;
    EXPECT_EQ(stored("status"), c.want_status) << c.stored_status;
    EXPECT_EQ(stored("IFNULL(feedback_action,'')"), c.want_feedback) << c.stored_status;
    // Compares against the marker snapshot inserted above: if it is still there, the reply was not
    // written.
    EXPECT_EQ(stored("snapshot_json") != R"({"old":true})", c.snapshot_replaced) << c.stored_status;
  }
}

TEST_F(Refresh, FailuresWriteNothing) {
  test::insert_run(lib, bare("running", R"({"old":true})"));
  // The replies are used in order by the first four calls below: no status in the run, a refusal
  // with a message, a refusal with an HTML body, and a 200 that is not JSON.
  script({test::agent_reply(json{{"run", {{"progress", 1}}}}),
          test::agent_error(403, "run belongs to someone else"),
          test::ScriptedReply{
              .status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
          test::ScriptedReply{.status = 200, .body = "not json"}});
  EXPECT_EQ(text_of(refresh().error()), "cloud: Agent 响应缺少 Run 状态");
  EXPECT_EQ(text_of(refresh().error()), "cloud: run belongs to someone else");
  // The HTML page is not shown to the user; the text falls back to the operation and the HTTP
  // status.
  EXPECT_EQ(text_of(refresh().error()), "cloud: 读取 Agent Run 失败（HTTP 502）");
  EXPECT_TRUE(text_of(refresh().error()).starts_with("cloud: 解析 Agent 响应失败: "));
  // Checked after all four failures, so none of them may have touched the marker.
  EXPECT_EQ(stored("snapshot_json"), R"({"old":true})");
  EXPECT_EQ(text_of(refresh("missing").error()), "db: Query returned no rows");
}

TEST_F(Refresh, ALostRaceReadsAgainAndSendsASecondGet) {
  test::insert_run(lib, bare());
  // The two replies differ in n, which shows later which one reached the database. Holding the
  // first opens the gap between reading the row and writing it.
  script({AgentRunObject("running").run_field("n", 1).reply(/*hold=*/true),
          AgentRunObject("running").run_field("n", 2).reply()});
  auto task = std::async(std::launch::async, [&] { return refresh(); });
  // Once the reply is held, the refresh has already sent its request, so the SQL below cannot run
  // too early.
  ASSERT_TRUE(account.backend().wait_for_held(1));
  // Another writer changes the row while the first reply is held.
  lib.exec(R"(UPDATE cloud_agent_runs SET snapshot_json='{"other":1}', updated_at=21)");
  account.backend().release_held();
  auto r = task.get();
  ASSERT_TRUE(r) << text_of(r.error());
  // The reply with n = 1 was fetched against a row that has since changed, so it is dropped and a
  // second get is sent. Writing it anyway would overwrite newer data with an older answer.
  EXPECT_EQ(actions().size(), 2u);
  EXPECT_EQ(r->snapshot["run"]["n"], 2);
  EXPECT_EQ(lib.text("SELECT json_extract(snapshot_json,'$.run.n') FROM cloud_agent_runs"), "2");
}

TEST_F(Refresh, AnotherWritersTerminalStatusStands) {
  test::insert_run(lib, bare());
  script({AgentRunObject("running").reply(/*hold=*/true)});
  auto task = std::async(std::launch::async, [&] { return refresh(); });
  ASSERT_TRUE(account.backend().wait_for_held(1));
  // Unlike the race above, the other writer sets a terminal status. There is nothing left to wait
  // for, so the stored row is returned without a second get.
  lib.exec("UPDATE cloud_agent_runs SET status='cancelled'");
  account.backend().release_held();
  auto r = task.get();
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_EQ(actions().size(), 1u);
  EXPECT_EQ(r->status, "cancelled");
  EXPECT_EQ(stored("status"), "cancelled");
}

// Holds a run on a thread of project p1 whose final asset is already stored, with two more assets
// in the project that can stand for its artifacts.
class Recovery : public AgentRunCloud {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    lib.add_thread("p1", "t1");
    lib.add_asset_row({.id = "fin"});
    lib.add_asset_row({.id = "x1"});
    lib.add_asset_row({.id = "x2"});
    lib.add_member("p1", "x1");
    lib.add_member("p1", "x2");
    // Only the launch is cleared here. The run keeps RunRow's project and thread, as a checkpoint
    // needs a run on a thread.
    test::insert_run(lib, {.status = "running", .launch_id = std::nullopt});
    lib.exec("UPDATE cloud_agent_runs SET final_asset_id='fin'");
  }
  // Puts an artifact on the canvas by hand: a node showing the asset, then the row that links run,
  // artifact, asset and node. The node id comes from the artifact, so a1 gives n-a1 in both
  // tables.
  void place(const std::string& artifact, const std::string& asset) {
    lib.exec(
        "INSERT INTO canvas_nodes "
        "(id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,"
        "height,z_index,position_locked,created_at,updated_at) VALUES ('n-" +
        artifact + "','p1','t1','asset','" + asset +
        "','final','{\"schema_version\":1}',0,0,10,10,1,0,1,1);" +
        "INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,created_at) "
        "VALUES ('r1','" +
        artifact + "','" + asset + "','n-" + artifact + "',1);");
  }
  // A finished run with accepted feedback and two downloaded artifacts. The placement of those
  // artifacts is left to the test, which is what the two tests below vary.
  AgentRunObject accepted() {
    AgentRunObject o("succeeded");
    o.feedback("accept")
        .artifact({.id = "a1", .sha256 = "s1", .downloaded = true})
        .artifact({.id = "a2", .sha256 = "s2", .downloaded = true});
    return o;
  }
};

TEST_F(Recovery, CheckpointOnlyOnceEveryVisibleArtifactIsPlaced) {
  place("a1", "x1");
  script({accepted().reply(), accepted().reply()});
  // a2 has no place yet. A checkpoint now would mark the run as fully taken in while one picture
  // is still absent from the canvas.
  auto r = run(refresh_cloud_agent_run(lib.db(), *cloud, "r1"));
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_FALSE(r->snapshot.contains("_quorvelleAgentIngestV1"));

  place("a2", "x2");
  r = run(refresh_cloud_agent_run(lib.db(), *cloud, "r1"));
  ASSERT_TRUE(r) << text_of(r.error());
  const auto& cp = r->snapshot["_quorvelleAgentIngestV1"];
  // The fingerprint is the run id, a colon, then artifact and hash pairs joined by a bar: r1, a1
  // with s1, a2 with s2. Another artifact or another hash gives another text.
  EXPECT_EQ(cp["fingerprint"], "r1:a1:s1|a2:s2");
  EXPECT_EQ(cp["schemaVersion"], 1);
  // The checkpoint just written must also be accepted by the reader for this same record, so
  // writer and reader agree on the format.
  EXPECT_TRUE(read_agent_ingest_checkpoint(*r, cp));
  EXPECT_EQ(lib.text("SELECT json_extract(snapshot_json,'$._quorvelleAgentIngestV1.fingerprint') "
                     "FROM cloud_agent_runs"),
            "r1:a1:s1|a2:s2");
}

TEST_F(Recovery, RunsOffAThreadNeverGetACheckpoint) {
  place("a1", "x1");
  place("a2", "x2");
  // Both artifacts are placed and the reply is the same as above, so the missing thread is the one
  // condition that holds the checkpoint back.
  lib.exec("UPDATE cloud_agent_runs SET thread_id=NULL");
  script({accepted().reply()});
  auto r = run(refresh_cloud_agent_run(lib.db(), *cloud, "r1"));
  ASSERT_TRUE(r) << text_of(r.error());
  EXPECT_FALSE(r->snapshot.contains("_quorvelleAgentIngestV1"));
}

}  // namespace
}  // namespace qv::core::agent_runs
