// Bringing an accepted run's pictures into the library, onto its thread and to its checkpoint,
// against the fake backend and artifact host.
#include "core/agent_runs/ingest.h"

#include <future>

#include "common/digest.h"
#include "common/pictures.h"
#include "core/agent_runs/agent_run_cloud.h"
#include "core/canvas/agent_launch.h"

namespace qv::core::agent_runs {
namespace {

using nlohmann::json;
using test::agent_reply;
using test::AgentRunObject;
using test::text_of;

// Each test scripts the backend's replies in the exact order the ingest asks for them, runs it,
// and then reads the database, the emitted events and the request logs. A missing or extra request
// therefore shows up as a failure.
class Ingest : public AgentRunCloud {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    lib.add_thread("p1", "t1");
    canvas::ProjectAgentLaunchInput in;
    in.project_id = "p1";
    in.thread_id = "t1";
    in.launch_id = "L1";
    in.prompt = "poster";
    in.provider = "cloud";
    // The launch is put on the canvas before the run's row exists. The row starts as running, so
    // it is the refresh inside the ingest that has to bring the succeeded status.
    ASSERT_TRUE(canvas::create_agent_launch_nodes(lib.db(), in).has_value());
    test::insert_run(lib, {.status = "running"});
  }

  // The peers refer to the fixture's cloud client, event list and locks, so they must not outlive
  // it. All calls share one lock set, which the test with two ingests relies on.
  IngestPeers peers() {
    return {.cloud = *cloud,
            .emit = [this](std::string_view name, const json&) { events.emplace_back(name); },
            .paths = lib.paths(),
            .data_folder = nullptr,
            .run_locks = &locks};
  }

  struct Art {
    std::string id;
    std::string role = "final_result";
    std::string bytes;
  };
  // Digest and size are taken from the very bytes the host serves, so a download can match what
  // the run declares. The downloaded flag makes the difference between the first and the second
  // get.
  AgentRunObject run_object(const std::vector<Art>& arts, bool downloaded,
                            std::string feedback = "accept") {
    AgentRunObject o("succeeded");
    o.feedback(feedback);
    for (const auto& a : arts) {
      o.artifact({.id = a.id,
                  .role = a.role,
                  .sha256 = test::sha256_hex(a.bytes),
                  .bytes = static_cast<std::int64_t>(a.bytes.size()),
                  .downloaded = downloaded});
    }
    return o;
  }
  // The replies of one full ingest: get, then per artifact its address (unless cached) and its
  // acknowledgement, then the second get.
  std::vector<test::ScriptedReply> full_ingest(const std::vector<Art>& arts, bool cached = false) {
    std::vector<test::ScriptedReply> out{run_object(arts, false).reply()};
    for (const auto& a : arts) {
      if (!cached) out.push_back(agent_reply({{"url", host.serve("/obj/" + a.id, a.bytes)}}));
      out.push_back(agent_reply({}));
    }
    out.push_back(run_object(arts, true).reply());
    return out;
  }
  Result<std::vector<assets::Asset>> ingest_all() {
    return run(ingest_cloud_agent_artifacts(lib.db(), peers(), "r1"));
  }
  std::vector<std::string> ids_of(const std::vector<assets::Asset>& list) {
    std::vector<std::string> out;
    for (const auto& a : list) out.push_back(a.id);
    return out;
  }
  // Counts by source, so assets that did not come from an agent are left out.
  std::int64_t agent_assets() {
    return lib.count("SELECT COUNT(*) FROM assets WHERE source='quorvelle-agent'");
  }

  test::AgentArtifactHost host{account.ca_file(), account.key_file()};
  KeyedAsyncLocks locks;
  std::vector<std::string> events;
  // The pictures differ in size and so in content, which gives each artifact its own digest.
  const std::string png1 = test::photo_bytes(64, 48, 1, test::ImageFormat::Png);
  const std::string png2 = test::photo_bytes(40, 80, 2, test::ImageFormat::Png);
};

TEST_F(Ingest, ImportsPlacesAcknowledgesAndCheckpointsThenRepeatsForFree) {
  const std::vector<Art> arts = {{"a1", "stage_result", png1}, {"a2", "final_result", png2}};
  script(full_ingest(arts));
  auto first = ingest_all();
  ASSERT_TRUE(first) << text_of(first.error());
  ASSERT_EQ(first->size(), 2u);
  // a2 has the final_result role and comes second, so its asset becomes the run's final one.
  EXPECT_EQ(stored("final_asset_id"), (*first)[1].id);
  EXPECT_TRUE((*first)[0].origin_path->starts_with((lib.root() / "agent-runs").string()));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1'"), 2);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets WHERE run_id='r1'"), 2);
  EXPECT_EQ(lib.text("SELECT role FROM canvas_nodes WHERE id='agent-artifact:r1:0:a1'"),
            "intermediate");
  // Three is the one conversation row plus the two imported assets.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM generation_conversations WHERE session_id='conv1' AND "
                      "conversation_id='conv1'") +
                lib.count("SELECT COUNT(*) FROM assets WHERE generation_session_id='conv1'"),
            3);
  EXPECT_NE(stored("json_extract(snapshot_json,'$._quorvelleAgentIngestV1')"), "");
  // One event of each name for the whole ingest, not one per artifact.
  EXPECT_EQ(events, (std::vector<std::string>{"library://assets-changed", "creative://changed"}));
  std::vector<std::string> acks;
  for (const auto& a : actions()) {
    if (a["action"] == "artifact_received") acks.push_back(a["artifactId"]);
  }
  EXPECT_EQ(acks, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

  // Again: the cache verifies, the assets are found by their cache path, the acknowledgements go
  // out again and the answer is the same list.
  const auto downloads = host.requests().size();
  // No address is scripted this time, so a repeat that tried to download would get the wrong
  // reply.
  script(full_ingest(arts, /*cached=*/true));
  auto second = ingest_all();
  ASSERT_TRUE(second) << text_of(second.error());
  EXPECT_EQ(ids_of(*second), ids_of(*first));
  EXPECT_EQ(host.requests().size(), downloads);
  EXPECT_EQ(agent_assets(), 2);
}

TEST_F(Ingest, RefusalsAndIncompleteIngests) {
  // Not accepted: refused after the one refresh, before any download.
  script({run_object({{"a1", "final_result", png1}}, false, "retry").reply()});
  auto r = ingest_all();
  // An unexpected success shows up as "<ok>" in the failure message, and error() is not called on
  // it.
  EXPECT_EQ(r ? "<ok>" : text_of(r.error()), "只有已接受且完成结算的 Agent 会话可以入库");
  EXPECT_EQ(actions().size(), 1u);

  // No visible picture at all.
  script({run_object({{"a1", "slice_screenshot", png1}}, false).reply()});
  r = ingest_all();
  EXPECT_EQ(r ? "<ok>" : text_of(r.error()), "Agent 会话没有可入库的图片产物");

  // Without a final result everything is imported, placed and acknowledged, but no final asset
  // is set and the checkpoint never comes.
  const std::vector<Art> stages = {{"a1", "stage_result", png1}};
  script(full_ingest(stages));
  r = ingest_all();
  EXPECT_EQ(r ? "<ok>" : text_of(r.error()), "Agent 产物已写入，但整组持久化确认尚未完成");
  EXPECT_EQ(agent_assets(), 1);
  // A checkpoint is valid only with a final asset, so this run stays incomplete however often it
  // is repeated.
  EXPECT_EQ(stored("COALESCE(final_asset_id,'none')"), "none");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 1);
}

TEST_F(Ingest, AnAssetDeletedSinceIsImportedAgain) {
  // A lone stage result never sets a final asset, so the incomplete message is the expected
  // outcome of the first call here.
  const std::vector<Art> arts = {{"a1", "stage_result", png1}};
  const std::string incomplete = "Agent 产物已写入，但整组持久化确认尚未完成";
  script(full_ingest(arts));
  auto first = ingest_all();
  EXPECT_EQ(first ? "<ok>" : text_of(first.error()), incomplete);
  const std::string gone = lib.text("SELECT id FROM assets WHERE source='quorvelle-agent'");
  lib.exec("DELETE FROM assets WHERE id='" + gone + "'");
  script(full_ingest(arts, /*cached=*/true));
  auto second = ingest_all();
  // The lookup passes over the lost asset and imports the file again; the card, which kept its
  // place with the asset cleared, then refuses to name another asset.
  EXPECT_EQ(second ? "<ok>" : text_of(second.error()),
            "project canvas: stable projection node id agent-artifact:r1:0:a1 replayed with "
            "different identity");
  // The earlier row was deleted, so this is the only one left, and its new id shows that a second
  // import took place.
  const std::string made = lib.text("SELECT id FROM assets WHERE source='quorvelle-agent'");
  EXPECT_NE(made, gone);
  EXPECT_EQ(agent_assets(), 1);
}

TEST_F(Ingest, FinalIngestPlacesByListPositionAndReplaysItsAsset) {
  const std::vector<Art> arts = {{"a1", "stage_result", png1}, {"a2", "final_result", png2}};
  // Three replies are enough: the single ingest asks for no second get.
  script({run_object(arts, false).reply(), agent_reply({{"url", host.serve("/obj/a2", png2)}}),
          agent_reply({})});
  auto fin = run(ingest_cloud_agent_final(lib.db(), peers(), "r1", "a2"));
  ASSERT_TRUE(fin) << text_of(fin.error());
  EXPECT_EQ(stored("final_asset_id"), fin->id);
  // a2 is placed by its position among both artifacts, not as the first card. The later full
  // ingest places it with index 1 again; an edge recorded with 0 would be refused as different
  // content.
  EXPECT_EQ(lib.text("SELECT ordinal FROM canvas_edges WHERE id='agent-edge:r1:0:artifact-a2'"),
            "1");

  // Replay with another artifact: the recorded asset, nothing downloaded.
  const auto downloads = host.requests().size();
  // Without an address in the script, the call for a1 can only answer with the asset already
  // recorded for a2.
  script({run_object(arts, false).reply(), agent_reply({})});
  auto again = run(ingest_cloud_agent_final(lib.db(), peers(), "r1", "a1"));
  ASSERT_TRUE(again) << text_of(again.error());
  EXPECT_EQ(again->id, fin->id);
  EXPECT_EQ(host.requests().size(), downloads);

  // The full ingest then reuses nothing for a1 but keeps a2's final asset: complete.
  script({run_object(arts, false).reply(), agent_reply({{"url", host.serve("/obj/a1", png1)}}),
          agent_reply({}), agent_reply({}), run_object(arts, true).reply()});
  auto all = ingest_all();
  ASSERT_TRUE(all) << text_of(all.error());
  EXPECT_EQ((*all)[1].id, fin->id);
}

TEST_F(Ingest, AFinalPickedDifferentlyAfterTheFinalIngestIsRefused) {
  const std::vector<Art> arts = {{"a1", "final_result", png1}, {"a2", "final_result", png2}};
  script({run_object(arts, false).reply(), agent_reply({{"url", host.serve("/obj/a2", png2)}}),
          agent_reply({})});
  ASSERT_TRUE(run(ingest_cloud_agent_final(lib.db(), peers(), "r1", "a2")).has_value());
  // The full ingest meets a1 first and would make it the final asset, but a2 is recorded. The
  // script ends after a1's address, so the refusal has to come before any acknowledgement.
  script({run_object(arts, false).reply(), agent_reply({{"url", host.serve("/obj/a1", png1)}})});
  auto r = ingest_all();
  EXPECT_EQ(r ? "<ok>" : text_of(r.error()),
            "Cloud Agent run r1 final asset cannot change after ingest");
}

TEST_F(Ingest, TwoIngestsOfOneRunMakeOneAssetPerArtifact) {
  const std::vector<Art> arts = {{"a1", "final_result", png1}};
  auto replies = full_ingest(arts);
  // The first call's refresh is held until the second call has been started.
  replies[0].hold = true;
  auto second = full_ingest(arts, /*cached=*/true);
  // Both calls draw on one queue: four replies for the first, then three for the second, which
  // finds the file cached. This works only because the run's lock lets one ingest finish before
  // the other begins; interleaved calls would take each other's replies.
  replies.insert(replies.end(), second.begin(), second.end());
  script(replies);
  // The explicit policy forces a real thread. A deferred call would not start before get(), and
  // the wait below would see no held request.
  auto one = std::async(std::launch::async, [&] { return ingest_all(); });
  // Waiting here makes sure the first call is inside its refresh before the second one starts.
  ASSERT_TRUE(account.backend().wait_for_held(1));
  auto two = std::async(std::launch::async, [&] { return ingest_all(); });
  account.backend().release_held();
  auto r1 = one.get();
  auto r2 = two.get();
  ASSERT_TRUE(r1) << text_of(r1.error());
  ASSERT_TRUE(r2) << text_of(r2.error());
  EXPECT_EQ(ids_of(*r1), ids_of(*r2));
  EXPECT_EQ(agent_assets(), 1);
  // A key is dropped once no call holds or awaits it, so the lock set does not grow with the
  // number of runs.
  EXPECT_EQ(locks.live_keys(), 0u);
}

}  // namespace
}  // namespace qv::core::agent_runs
