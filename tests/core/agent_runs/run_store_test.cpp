/*
 * Writes runs to the store, marks them as cancelled and turns them into JSON. A first upsert
 * inserts the run, and a later one for the same id updates its progress but keeps what was fixed
 * at the start. JSON is made in two ways, from the parsed snapshot and around the stored snapshot
 * text, and the two must agree in value.
 */
#include "core/agent_runs/run_store.h"

#include <gtest/gtest.h>

#include "common/agent_run_rows.h"
#include "common/error_text.h"
#include "core/agent_runs/checkpoints.h"

namespace qv::core::agent_runs {
namespace {

using nlohmann::json;
using test::text_of;

// Builds a run that is not yet stored. It has neither project nor thread, and by default its
// status column and the status inside its snapshot agree.
CloudAgentRunRecord fresh(json snapshot = {{"run", {{"status", "uploading"}}}}) {
  CloudAgentRunRecord r;
  r.run_id = "r1";
  r.conversation_id = "c1";
  r.skill_id = "quorvelle-unified-agent";
  r.status = "uploading";
  r.intent_prompt = "goal";
  r.reference_asset_ids = {"a1", "a2"};
  r.snapshot = std::move(snapshot);
  r.created_at = 10;
  r.updated_at = 11;
  return r;
}

TEST(RunStore, InsertsThenMergesKeepingTheFirstInsertsColumns) {
  test::TestLibrary lib;
  auto inserted = upsert_cloud_agent_run(lib.db(), fresh());
  ASSERT_TRUE(inserted) << text_of(inserted.error());
  EXPECT_EQ(inserted->reference_asset_ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(lib.text("SELECT reference_asset_ids FROM cloud_agent_runs"), R"(["a1","a2"])");
  EXPECT_EQ(lib.text("SELECT snapshot_json FROM cloud_agent_runs"),
            R"({"run":{"status":"uploading"}})");

  // Changes status, snapshot and time, which a later upsert may change, together with prompt and
  // references, which it may not. The merge ignores the latter two silently instead of failing.
  auto again = fresh({{"run", {{"status", "queued"}}}});
  again.status = "queued";
  again.intent_prompt = "changed";
  again.reference_asset_ids = {"z"};
  again.updated_at = 30;
  auto merged = upsert_cloud_agent_run(lib.db(), again);
  ASSERT_TRUE(merged) << text_of(merged.error());
  EXPECT_EQ(merged->status, "queued");
  EXPECT_EQ(merged->intent_prompt, "goal");
  EXPECT_EQ(merged->reference_asset_ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(merged->updated_at, 30);

  // The conversation is part of the run's identity, so a different one is refused outright, unlike
  // the changed prompt above, and the stored row stays as it was.
  auto moved = again;
  moved.conversation_id = "c2";
  EXPECT_EQ(text_of(upsert_cloud_agent_run(lib.db(), moved).error()),
            "Cloud Agent run r1 identity or owner cannot change after checkpoint");
  EXPECT_EQ(lib.text("SELECT conversation_id FROM cloud_agent_runs"), "c1");
}

TEST(RunStore, CancelMarkingReadsOnlyATopLevelCancelled) {
  struct Case {
    std::optional<json> reply;
    const char* want;
  };
  // A "cancelled" nested under "run" does not count, and neither does "cancelling". Those replies,
  // like no reply at all, leave the run at "cancel_requested", so it is not taken as stopped
  // before the service says so at the top level.
  const std::vector<Case> cases = {
      {json{{"status", "cancelled"}}, "cancelled"},
      {json{{"status", "cancelling"}}, "cancel_requested"},
      {json{{"run", {{"status", "cancelled"}}}}, "cancel_requested"},
      {std::nullopt, "cancel_requested"},
  };
  for (const auto& c : cases) {
    // A new library for each case, because a second upsert of r1 would merge into the row the case
    // before had cancelled.
    test::TestLibrary lib;
    auto run = fresh();
    ASSERT_TRUE(upsert_cloud_agent_run(lib.db(), run));
    int announced = 0;
    request_cloud_agent_cancel(
        lib.db(), [&](const CloudAgentRunRecord&) { ++announced; }, run, c.reply);
    // The new status has to reach three places: the caller's record, the run object in its
    // snapshot and the stored row. The callback is called once per request.
    EXPECT_EQ(run.status, c.want);
    EXPECT_EQ(run.snapshot["run"]["status"], c.want);
    EXPECT_EQ(lib.text("SELECT status FROM cloud_agent_runs"), c.want);
    EXPECT_EQ(announced, 1);
  }
}

TEST(RunStore, RunJsonKeepsItsOrderAndWritesNulls) {
  test::TestLibrary lib;
  test::insert_run(lib, {.snapshot_json = "{not json",
                         .project_id = std::nullopt,
                         .thread_id = std::nullopt,
                         .launch_id = std::nullopt});
  // The keys follow a fixed order that is not alphabetical. A plain nlohmann::json would sort
  // them, so the serializer has to return the ordered kind.
  const auto out = serialize_cloud_agent_run(test::load_run(lib, "r1")).dump();
  EXPECT_EQ(out,
            R"({"runId":"r1","conversationId":"conv1","skillId":"quorvelle-unified-agent",)"
            R"("status":"running","intentPrompt":"goal","referenceAssetIds":[],"projectId":null,)"
            R"("threadId":null,"creativeLaunchId":null,"snapshot":null,"feedbackAction":null,)"
            R"("finalAssetId":null,"createdAt":10,"updatedAt":20})");

  auto run = fresh();
  // A change is announced just for a run that has both a project and a thread; with either one
  // absent there is no payload.
  EXPECT_EQ(run_change_payload(run), std::nullopt);
  run.thread_id = "t1";
  EXPECT_EQ(run_change_payload(run), std::nullopt);  // a thread without a project
  run.project_id = "p1";
  EXPECT_EQ(run_change_payload(run)->dump(),
            R"({"projectId":"p1","runId":"r1","status":"uploading","threadId":"t1"})");
}

// A listing writes the stored snapshot text as it is: the same JSON as the run's value, and the
// same bytes for a text in the stored form; a snapshot that is not JSON is null in both.
TEST(RunStore, StoredRunsAreWrittenAroundTheirSnapshotText) {
  test::TestLibrary lib;
  // Already in the form dump() gives, with sorted keys and no blanks, so copying the text and
  // writing the parsed value yield the same bytes.
  test::insert_run(lib, {.run_id = "r1",
                         .snapshot_json = R"({"a":[1,2.5,"é\n"],"run":{"status":"running"}})",
                         .project_id = std::nullopt,
                         .thread_id = std::nullopt,
                         .launch_id = std::nullopt});
  test::insert_run(lib, {.run_id = "r2",
                         .conversation_id = "conv2",
                         .snapshot_json = "{not json",
                         .project_id = std::nullopt,
                         .thread_id = std::nullopt,
                         .launch_id = std::nullopt});
  // Has blanks and puts "b" before "a", so its copied text differs from a fresh dump although the
  // value is equal. That is why the byte comparison below leaves r3 out.
  test::insert_run(lib, {.run_id = "r3",
                         .conversation_id = "conv3",
                         .snapshot_json = R"( { "b" : 1 , "a" : null } )",
                         .project_id = std::nullopt,
                         .thread_id = std::nullopt,
                         .launch_id = std::nullopt});
  std::vector<CloudAgentRunRecord> runs;
  for (const char* id : {"r1", "r2", "r3"}) runs.push_back(test::load_run(lib, id));

  for (const auto& run : runs) {
    SCOPED_TRACE(run.run_id);
    const auto written = write_stored_cloud_agent_run(run);
    ASSERT_TRUE(written) << written.error();
    // Converting to plain json drops the key order, so this compares values alone.
    EXPECT_EQ(nlohmann::json::parse(*written), nlohmann::json(serialize_cloud_agent_run(run)));
    if (run.run_id != "r3") EXPECT_EQ(*written, serialize_cloud_agent_run(run).dump());
  }
  const auto listed = write_stored_cloud_agent_runs(runs);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, "[" + *write_stored_cloud_agent_run(runs[0]) + "," +
                         *write_stored_cloud_agent_run(runs[1]) + "," +
                         *write_stored_cloud_agent_run(runs[2]) + "]");
  EXPECT_EQ(write_stored_cloud_agent_runs({}), "[]");

  // A member that is not UTF-8 is the writer's error, not a broken text.
  runs[0].intent_prompt = "\xff";
  EXPECT_FALSE(write_stored_cloud_agent_run(runs[0]));
  // One run that cannot be written fails the whole list; the other two are not returned without
  // it.
  EXPECT_FALSE(write_stored_cloud_agent_runs(runs));
}

}  // namespace
}  // namespace qv::core::agent_runs
