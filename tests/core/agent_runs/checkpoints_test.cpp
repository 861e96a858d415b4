/*
 * Checks the marks that an agent run carries in its snapshot: the fingerprint of its visible
 * artifacts, the ingest checkpoint that records it, and the launch checkpoint that names the
 * owner. A merge then combines a stored record with an incoming one and decides what each side may
 * change. The parts depend on each other: an ingest checkpoint is valid only while the fingerprint
 * computed from the run still equals the recorded one, and the merge keeps or drops the stored
 * checkpoint by that. Small builders make records that agree by default, so each test changes just
 * what it is about.
 */
#include "core/agent_runs/checkpoints.h"

#include <gtest/gtest.h>

#include "common/error_text.h"
#include "common/python_oracle.h"

namespace qv::core::agent_runs {
namespace {

using nlohmann::json;
using test::text_of;

// An artifact that is not downloaded still has the downloaded_at key, with a null value.
json artifact(const std::string& id, const std::string& sha, bool downloaded,
              const std::string& role = "final_result") {
  return {{"id", id},
          {"role", role},
          {"mime", "image/png"},
          {"sha256", sha},
          {"downloaded_at", downloaded ? json("2026-01-01") : json()}};
}

// The identity and owner fields are the same in each record built here, so two of them can be
// merged unless a test changes one.
CloudAgentRunRecord run(json snapshot, std::string status = "succeeded") {
  CloudAgentRunRecord r;
  r.run_id = "r1";
  r.conversation_id = "c1";
  r.skill_id = "quorvelle-unified-agent";
  r.status = std::move(status);
  r.intent_prompt = "goal";
  r.project_id = "p1";
  r.thread_id = "t1";
  r.creative_launch_id = "L1";
  r.snapshot = std::move(snapshot);
  r.created_at = 10;
  r.updated_at = 20;
  return r;
}

// An accepted, fully downloaded run with a final asset: the checkpoint's subject.
CloudAgentRunRecord accepted() {
  // b is listed before a on purpose: the expected fingerprint r1:a:x|b:y comes out only if the
  // parts are sorted.
  auto r = run({{"run", {{"status", "succeeded"}, {"result_feedback_action", "accept"}}},
                {"artifacts", {artifact("b", "y", true), artifact("a", "x", true)}}});
  r.final_asset_id = "asset1";
  return r;
}

// completedAt and schemaVersion are json values so that a case can pass a text, a float or an
// unsigned number. A null fingerprint leaves the key out altogether.
json checkpoint(const json& fingerprint, json completed = 5, json version = 1) {
  json c = {{"schemaVersion", version}, {"completedAt", completed}};
  if (!fingerprint.is_null()) c["fingerprint"] = fingerprint;
  return c;
}

// Project p1, thread t1 and launch L1 repeat the values set by run(), which is what makes the
// owner check pass.
canvas::ProjectAgentLaunchInput launch(std::string project = "p1") {
  canvas::ProjectAgentLaunchInput in;
  in.project_id = std::move(project);
  in.thread_id = "t1";
  in.launch_id = "L1";
  in.prompt = "poster";
  in.provider = "cloud";
  in.reference_asset_ids = {"a1"};
  in.reference_node_ids = {std::nullopt};
  return in;
}

TEST(Fingerprint, SortedDeduplicatedAndAbsentWithoutDigests) {
  EXPECT_EQ(compute_agent_ingest_fingerprint(accepted()), "r1:a:x|b:y");

  // The same id named twice by the selection counts once.
  auto twice = accepted();
  // The selection also narrows the set: it names only b, so a drops out of the fingerprint
  // although it is still in the artifact list.
  twice.snapshot["events"] = {
      {{"type", "result.ready"},
       {"seq", 1},
       {"display_payload", {{"selectionVersion", 1}, {"visibleArtifactIds", {"b", "b"}}}}}};
  EXPECT_EQ(compute_agent_ingest_fingerprint(twice), "r1:b:y");

  // Without a usable digest the answer is no value at all, not the bare prefix "r1:".
  auto empty_sha = run({{"artifacts", {artifact("a", "", true)}}});
  EXPECT_EQ(compute_agent_ingest_fingerprint(empty_sha), std::nullopt);
  EXPECT_EQ(compute_agent_ingest_fingerprint(run({{"artifacts", json::array()}})), std::nullopt);
  EXPECT_EQ(compute_agent_ingest_fingerprint(run(json::array())), std::nullopt);
}

TEST(Fingerprint, AgreesWithPythonOverManyArtifacts) {
  json list = json::array();
  for (int i = 0; i < 40; ++i) {
    // 7919 leaves 7 when divided by 23, so the ids run 0, 7, 14, 21, 5 and so on. The 40 rounds
    // reach all 23 ids and repeat 17 of them. The digest depends on the id alone, so a repeat
    // never contradicts the first entry.
    const int n = (i * 7919) % 23;  // repeats, out of order
    list.push_back(artifact("id" + std::to_string(n), "sha" + std::to_string(n % 5), false,
                            i % 3 ? "final_result" : "stage_result"));
  }
  auto r = run({{"artifacts", list}});
  // The script sorts the joined id:digest texts, not the ids. This matters because '0' sorts
  // before ':', which puts id10:sha0 ahead of id1:sha1, while sorting by id alone would put id1
  // first. The empty end keeps a newline out of the compared text.
  const auto script =
      "import json,sys\n"
      "s=json.load(sys.stdin)\n"
      "ids=[a for a in s['artifacts'] if a['role'] in ('stage_result','final_result')]\n"
      "first={}\n"
      "for a in s['artifacts']: first.setdefault(a['id'], a)\n"
      "parts=sorted(set(a['id']+':'+first[a['id']]['sha256'] for a in ids))\n"
      "print('r1:'+'|'.join(parts), end='')\n";
  EXPECT_EQ(std::optional(test::run_python3(script, r.snapshot.dump())),
            compute_agent_ingest_fingerprint(r));
}

TEST(IngestCheckpoint, ValidityTable) {
  struct Case {
    const char* name;
    std::function<void(CloudAgentRunRecord&)> change;
    json checkpoint;
    bool valid;
  };
  const json good = checkpoint("r1:a:x|b:y");
  // Each row departs from the accepted run or the good checkpoint in one respect. The new artifact
  // c is downloaded, so only the fingerprint, now r1:a:x|b:y|c:z, gives it away. Version 1.0 is
  // refused although the JSON library compares it equal to 1, so the number's type counts. 1 << 63
  // is one more than the largest signed 64-bit value. A missing fingerprint is accepted only when
  // none can be computed either.
  const std::vector<Case> cases = {
      {"complete", [](auto&) {}, good, true},
      {"feedback column wins over the snapshot", [](auto& r) { r.feedback_action = "retry"; }, good,
       false},
      {"feedback from the column alone",
       [](auto& r) {
         r.snapshot["run"].erase("result_feedback_action");
         r.feedback_action = "accept";
       },
       good, true},
      {"status not exactly succeeded", [](auto& r) { r.status = "Succeeded"; }, good, false},
      {"no final asset", [](auto& r) { r.final_asset_id.reset(); }, good, false},
      {"an artifact not downloaded",
       [](auto& r) { r.snapshot["artifacts"][0]["downloaded_at"] = nullptr; }, good, false},
      {"a new visible artifact",
       [](auto& r) { r.snapshot["artifacts"].push_back(artifact("c", "z", true)); }, good, false},
      {"schemaVersion 1.0", [](auto&) {}, checkpoint("r1:a:x|b:y", 5, 1.0), false},
      {"schemaVersion 2", [](auto&) {}, checkpoint("r1:a:x|b:y", 5, 2), false},
      {"completedAt missing", [](auto&) {},
       json{{"schemaVersion", 1}, {"fingerprint", "r1:a:x|b:y"}}, false},
      {"completedAt beyond 64 bits", [](auto&) {},
       checkpoint("r1:a:x|b:y", json(std::uint64_t{1} << 63)), false},
      {"completedAt a text", [](auto&) {}, checkpoint("r1:a:x|b:y", "5"), false},
      {"other fingerprint", [](auto&) {}, checkpoint("r1:a:x"), false},
      {"fingerprint missing while computed", [](auto&) {}, checkpoint(nullptr), false},
      {"both fingerprints absent",
       [](auto& r) { r.snapshot["artifacts"] = {artifact("a", "", true)}; }, checkpoint(nullptr),
       true},
      {"not an object", [](auto&) {}, json::array(), false},
  };
  for (const auto& c : cases) {
    // A fresh run for each case, so one change cannot leak into the next.
    auto r = accepted();
    c.change(r);
    EXPECT_EQ(read_agent_ingest_checkpoint(r, c.checkpoint), c.valid) << c.name;
  }
}

TEST(LaunchCheckpoint, ReadsOnlyCleanInputsAndGuardsTheOwner) {
  auto r = run(json::object());
  // Writes into the snapshot it is given, so the record r now carries the checkpoint that the
  // later copies start from.
  ASSERT_TRUE(write_project_agent_launch(r.snapshot, launch()));
  const auto read = read_project_agent_launch(r.snapshot);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->prompt, "poster");
  EXPECT_TRUE(validate_project_agent_launch(r));

  // Another owner column than the checkpoint's is refused.
  auto moved = r;
  moved.thread_id = "t2";
  EXPECT_EQ(text_of(validate_project_agent_launch(moved).error()),
            "Cloud Agent run r1 creative launch checkpoint does not match its owner");

  // An unknown member makes the input unreadable, and then any owner passes.
  moved.snapshot["_quorvelleProjectAgentLaunchV1"]["input"]["extra"] = 1;
  EXPECT_FALSE(read_project_agent_launch(moved.snapshot));
  EXPECT_TRUE(validate_project_agent_launch(moved));
  auto version = r.snapshot;
  version["_quorvelleProjectAgentLaunchV1"]["schemaVersion"] = 2;
  EXPECT_FALSE(read_project_agent_launch(version));

  json not_object = json::array();
  EXPECT_EQ(text_of(write_project_agent_launch(not_object, launch()).error()),
            "Agent snapshot must be a JSON object");
}

TEST(Merge, TerminalStatusStaysAndIdentityComesFromTheStoredRow) {
  // The stored run is already cancelled while the incoming one says running, so the stored status,
  // snapshot and feedback stay. Goal and references come from the stored row in any case, and only
  // the newer updated_at is taken over.
  auto stored = run({{"run", {{"status", "cancelled"}}}, {"keep", 1}}, "cancelled");
  stored.feedback_action = "retry";
  auto incoming = run({{"run", {{"status", "running"}}}}, "running");
  incoming.intent_prompt = "other goal";
  incoming.reference_asset_ids = {"z"};
  incoming.feedback_action = "accept";
  incoming.updated_at = 99;
  auto merged = merge_agent_ingest_checkpoint(stored, incoming);
  ASSERT_TRUE(merged) << text_of(merged.error());
  EXPECT_EQ(merged->status, "cancelled");
  EXPECT_EQ(merged->snapshot["keep"], 1);
  EXPECT_EQ(merged->feedback_action, "retry");
  EXPECT_EQ(merged->intent_prompt, "goal");
  EXPECT_TRUE(merged->reference_asset_ids.empty());
  EXPECT_EQ(merged->updated_at, 99);

  // The same terminal status takes the incoming snapshot and feedback.
  auto again = run({{"run", {{"status", "cancelled"}}}, {"new", 1}}, "cancelled");
  again.feedback_action = "accept";
  merged = merge_agent_ingest_checkpoint(stored, again);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->snapshot["new"], 1);
  EXPECT_EQ(merged->feedback_action, "accept");

  // Refusals, each with its own text.
  auto other_thread = incoming;
  other_thread.thread_id = "t9";
  EXPECT_EQ(text_of(merge_agent_ingest_checkpoint(stored, other_thread).error()),
            "Cloud Agent run r1 identity or owner cannot change after checkpoint");
  // Two different final assets clash. When just one side has one, as in the next test, it is kept.
  auto final1 = stored, final2 = incoming;
  final1.final_asset_id = "f1";
  final2.final_asset_id = "f2";
  EXPECT_EQ(text_of(merge_agent_ingest_checkpoint(final1, final2).error()),
            "Cloud Agent run r1 final asset cannot change after ingest");
  // Both checkpoints are readable and have the same owner; the prompt alone differs, and that is
  // enough to refuse.
  auto with_launch = stored, other_launch = incoming;
  ASSERT_TRUE(write_project_agent_launch(with_launch.snapshot, launch()));
  auto changed = launch();
  changed.prompt = "another";
  ASSERT_TRUE(write_project_agent_launch(other_launch.snapshot, changed));
  EXPECT_EQ(text_of(merge_agent_ingest_checkpoint(with_launch, other_launch).error()),
            "Cloud Agent run r1 creative parent cannot change after checkpoint");
}

TEST(Merge, DownloadMarksLaunchAndIngestCheckpoints) {
  auto stored = accepted();
  ASSERT_TRUE(write_project_agent_launch(stored.snapshot, launch()));
  stored.snapshot["_quorvelleAgentIngestV1"] = checkpoint("r1:a:x|b:y");
  // This role is not among the visible ones, so the entry can stay in the list without changing
  // the fingerprint r1:a:x|b:y.
  stored.snapshot["artifacts"].push_back(artifact("old", "o", false, "slice_screenshot"));

  // The reply forgets the marks, drops one artifact, and carries a checkpoint of its own.
  auto incoming = run({{"run", {{"status", "succeeded"}, {"result_feedback_action", "accept"}}},
                       {"artifacts", {artifact("b", "y", false), artifact("a", "x", false)}},
                       {"_quorvelleAgentIngestV1", checkpoint("forged")}});
  auto merged = merge_agent_ingest_checkpoint(stored, incoming);
  ASSERT_TRUE(merged) << text_of(merged.error());
  // Refers into merged, so it must not be used once merged is assigned again below.
  const auto& list = merged->snapshot["artifacts"];
  // Indexing a const JSON array past its end is undefined, so the size has to be settled first.
  // Artifacts missing from the reply are put after those it names.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["downloaded_at"], "2026-01-01");
  EXPECT_EQ(list[1]["downloaded_at"], "2026-01-01");
  EXPECT_EQ(list[2]["id"], "old");
  EXPECT_TRUE(read_project_agent_launch(merged->snapshot));
  EXPECT_EQ(merged->final_asset_id, "asset1");
  // The stored checkpoint is still valid for the merged run, the forged one never survives.
  EXPECT_EQ(merged->snapshot["_quorvelleAgentIngestV1"]["fingerprint"], "r1:a:x|b:y");

  // A new visible artifact makes the stored checkpoint stale: dropped.
  incoming.snapshot["artifacts"].push_back(artifact("c", "z", true));
  merged = merge_agent_ingest_checkpoint(stored, incoming);
  ASSERT_TRUE(merged);
  EXPECT_FALSE(merged->snapshot.contains("_quorvelleAgentIngestV1"));
}

}  // namespace
}  // namespace qv::core::agent_runs
