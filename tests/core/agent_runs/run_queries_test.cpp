/*
 * Lists stored runs newest first, repairs what a listing finds incomplete, and writes the list as
 * JSON text. Listing and repair are separate steps: list_cloud_agent_runs reads the records, and
 * recover_listed_agent_runs then changes both the library and those same records.
 * list_cloud_agent_runs_text does the whole path in one call and must give the same text as the
 * separate steps. Throughout, one unreadable or unrepairable run must not cost the others their
 * place in the list.
 */
#include "core/agent_runs/run_queries.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/agent_run_rows.h"
#include "common/error_text.h"
#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/run_store.h"
#include "core/canvas/agent_launch.h"
#include "db/database.h"
#include "support/clock.h"
#include "support/log.h"

namespace qv::core::agent_runs {
namespace {

using nlohmann::json;
using test::text_of;

// The warnings of the run store while it lives.
class Warnings {
 public:
  // Adds a sink to the logger that the code under test finds by the same name. spdlog does not
  // guard this list against concurrent logging, so create and destroy the object while nothing
  // else logs there.
  Warnings() { log::logger("core::agent_runs")->sinks().push_back(sink_); }
  ~Warnings() {
    auto& sinks = log::logger("core::agent_runs")->sinks();
    // Compares pointers, so just this object's sink goes and the logger's others stay. Without the
    // removal the logger would keep the sink alive and filling after the test.
    std::erase(sinks, sink_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  // Keeps the latest 64 messages and drops older ones. It is shared because the logger's list
  // holds it as well.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

std::vector<std::string> ids(const std::vector<CloudAgentRunRecord>& runs) {
  std::vector<std::string> out;
  for (const auto& r : runs) out.push_back(r.run_id);
  return out;
}

// An accepted, succeeded run whose one final artifact, "a1", is downloaded.
json accepted_snapshot() {
  // The extra braces around the artifact matter: they make the value a list with one object in it
  // rather than the object itself.
  return {{"run", {{"status", "succeeded"}, {"result_feedback_action", "accept"}}},
          {"artifacts",
           {{{"id", "a1"},
             {"role", "final_result"},
             {"mime", "image/png"},
             {"sha256", "s1"},
             {"downloaded_at", "2026-01-01"}}}}};
}

TEST(RunQueries, NewestFirstByCreationThenRowId) {
  test::TestLibrary lib;
  auto empty = list_cloud_agent_runs(lib.db(), 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (int i = 0; i < 101; ++i) {
    test::insert_run(lib, {.run_id = "r" + std::to_string(i),
                           .project_id = std::nullopt,
                           .thread_id = std::nullopt,
                           .launch_id = std::nullopt});
    // Integer division gives neighbours the same time: r98 and r99 both get 1049, and r100 alone
    // gets 1050. Ties must therefore be settled by row order.
    lib.exec("UPDATE cloud_agent_runs SET created_at=" + std::to_string(1000 + i / 2) +
             " WHERE run_id='r" + std::to_string(i) + "'");
  }
  auto listed = list_cloud_agent_runs(lib.db(), 100);
  ASSERT_TRUE(listed) << text_of(listed.error());
  ASSERT_EQ(listed->size(), 100u);
  // r100 alone at 1050, then r99 before r98 (same time, later row).
  EXPECT_EQ(ids(*listed)[0], "r100");
  EXPECT_EQ(ids(*listed)[1], "r99");
  EXPECT_EQ(ids(*listed)[2], "r98");
  // With 101 runs and a limit of 100, one falls off. r0 and r1 share time 1000 and r0 is the
  // earlier row, so r0 is dropped and r1 comes last.
  EXPECT_EQ(ids(*listed).back(), "r1");
  auto latest = list_cloud_agent_runs(lib.db(), 1);
  ASSERT_TRUE(latest);
  EXPECT_EQ(ids(*latest), std::vector<std::string>{"r100"});
}

TEST(RunQueries, RedrawsALostPromptCardFromTheLaunchCheckpoint) {
  test::TestLibrary lib;
  lib.add_project("p1");
  lib.add_thread("p1", "t1");
  canvas::ProjectAgentLaunchInput in;
  in.project_id = "p1";
  in.thread_id = "t1";
  in.launch_id = "L1";
  in.prompt = "poster";
  in.provider = "cloud";
  json snapshot = {{"run", {{"status", "running"}}}};
  // Stores the launch inside the snapshot, while no prompt card is drawn in this test. That
  // checkpoint is all the repair has to work from.
  ASSERT_TRUE(write_project_agent_launch(snapshot, in));
  test::insert_run(lib, {.snapshot_json = snapshot.dump()});
  // L2's run has no checkpoint to redraw from; r3 has a thread but no launch id.
  test::insert_run(lib, {.run_id = "r2", .launch_id = "L2"});
  test::insert_run(lib, {.run_id = "r3", .launch_id = std::nullopt});

  // Created after the rows are in place, so it records just the listing and the repair.
  Warnings warnings;
  auto listed = list_cloud_agent_runs(lib.db(), 100);
  ASSERT_TRUE(listed);
  recover_listed_agent_runs(lib.db(), *listed);
  // The prompt has to be redrawn before the group can be, since projecting a run without its
  // prompt card fails. Finding both shows that the repair did the two steps in order.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='agent-prompt:L1:0:0'"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='agent-group:r1:0:0'"), 1);
  const auto lines = warnings.lines();
  // One line for three runs: r1 was repaired, r2 could not be, and r3 was passed over silently
  // because a run without a launch has no prompt to redraw.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("failed to recover local creative projection for agent run"),
            std::string::npos);
  EXPECT_NE(lines[0].find("run_id=r2"), std::string::npos);
  EXPECT_EQ(listed->size(), 3u);
}

TEST(RunQueries, WritesAMissingIngestCheckpoint) {
  test::TestLibrary lib;
  lib.add_project("p1");
  lib.add_thread("p1", "t1");
  lib.add_asset_row({.id = "fin"});
  lib.add_asset_row({.id = "x1"});
  lib.add_member("p1", "x1");
  const json snapshot = accepted_snapshot();
  test::insert_run(lib, {.status = "succeeded",
                         .snapshot_json = snapshot.dump(),
                         .launch_id = std::nullopt,
                         .final_asset_id = "fin"});
  // Has the same accepted snapshot as r1 but neither a final asset nor an artifact row, so the
  // repair must leave it without a checkpoint.
  test::insert_run(lib, {.run_id = "no-final",
                         .status = "succeeded",
                         .snapshot_json = snapshot.dump(),
                         .launch_id = std::nullopt});
  // Records that artifact a1 of r1 is already in the library as asset x1, shown by card n1. The
  // picture is thus fully taken in and just the note of it in the snapshot is lacking.
  lib.exec(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,"
      "height,z_index,position_locked,created_at,updated_at) VALUES ('n1','p1','t1','asset','x1',"
      "'final','{\"schema_version\":1}',0,0,10,10,1,0,1,1);"
      "INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,created_at) "
      "VALUES ('r1','a1','x1','n1',1);");
  auto listed = list_cloud_agent_runs(lib.db(), 100);
  ASSERT_TRUE(listed);
  recover_listed_agent_runs(lib.db(), *listed);
  for (const auto& r : *listed) {
    const bool has = r.snapshot.contains("_quorvelleAgentIngestV1");
    EXPECT_EQ(has, r.run_id == "r1") << r.run_id;
    // The fingerprint joins run id, artifact id and the artifact's sha256. It is read from the
    // listed record, so the repair has updated that record in place.
    if (has) EXPECT_EQ(r.snapshot["_quorvelleAgentIngestV1"]["fingerprint"], "r1:a1:s1");
  }
}

// A stored text that is not UTF-8 is as unreadable as any other broken text: its run is listed
// with a null snapshot or an empty reference list, and the runs beside it stay in the list.
TEST(RunQueries, TextsThatAreNotUtf8HideNoRun) {
  test::TestLibrary lib;
  const std::string good = R"({"run":{"status":"running"}})";
  struct Stored {
    std::string run_id;
    std::string references;
    std::string snapshot;
  };
  // The byte C3 opens a two-byte character that never gets its second byte, and FF cannot occur in
  // UTF-8 at all. One text breaks inside a JSON string, one is broken as a whole, and one is the
  // reference list.
  const std::vector<Stored> stored = {{"good", R"(["x"])", good},
                                      {"in-string", "[]", "{\"a\":\"\xC3\"}"},
                                      {"bare", "[]", "\xff"},
                                      {"refs", "[\"\xC3\"]", good}};
  for (const auto& s : stored) {
    test::insert_run(lib, {.run_id = s.run_id,
                           .reference_asset_ids = s.references,
                           .snapshot_json = s.snapshot,
                           .project_id = std::nullopt,
                           .thread_id = std::nullopt,
                           .launch_id = std::nullopt});
  }
  auto listed = list_cloud_agent_runs(lib.db(), 100);
  ASSERT_TRUE(listed) << text_of(listed.error());
  ASSERT_EQ(ids(*listed), (std::vector<std::string>{"refs", "bare", "in-string", "good"}));
  // The runs come back in the reverse of their insertion, so place i in the list is stored[3 - i]:
  // place 1 is "bare" (stored[2]) and place 2 is "in-string" (stored[1]).
  for (std::size_t i : {1u, 2u}) {
    const auto& run = (*listed)[i];
    EXPECT_TRUE(run.snapshot.is_null()) << run.run_id;
    // The stored bytes stay, for the conditional update of a later refresh.
    EXPECT_EQ(run.snapshot_json, stored[3 - i].snapshot) << run.run_id;
  }
  // The two columns fail separately: a broken reference list leaves the snapshot of the same run
  // readable.
  EXPECT_TRUE((*listed)[0].reference_asset_ids.empty());
  EXPECT_EQ((*listed)[0].snapshot, json::parse(good));
  EXPECT_EQ((*listed)[3].reference_asset_ids, std::vector<std::string>{"x"});
  EXPECT_TRUE(test::load_run(lib, "in-string").snapshot.is_null());

  // The reply is JSON (so UTF-8) with all four runs.
  auto text = list_cloud_agent_runs_text(lib.db(), 100);
  ASSERT_TRUE(text) << text_of(text.error());
  const json reply = json::parse(*text);
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_TRUE(reply[1]["snapshot"].is_null());
  EXPECT_TRUE(reply[2]["snapshot"].is_null());
  EXPECT_EQ(reply[0]["referenceAssetIds"], json::array());
  EXPECT_EQ(reply[3]["snapshot"], json::parse(good));
}

// The run list's reply reads a snapshot only where the listing's repairs need it: its text is the
// one the full read, the repairs and the writer give, for stored texts of every kind and for runs
// the repairs change.
TEST(RunQueries, ListTextIsWhatTheFullReadWrites) {
  const json accepted = accepted_snapshot();
  // Fills a library the same way each time, since the comparison needs two equal ones.
  auto fill = [&](test::TestLibrary& lib) {
    lib.add_project("p1");
    lib.add_thread("p1", "t1");
    lib.add_asset_row({.id = "fin"});
    lib.add_asset_row({.id = "x1"});
    lib.add_member("p1", "x1");
    int n = 0;
    // The texts differ in how a parser and a plain copy could treat them: odd blanks and number
    // forms, values that are no object, a repeated key, a number too large for a double, empty
    // text and bytes outside UTF-8.
    for (const std::string text :
         {" { \"run\" : { \"status\" : \"done\" } , \"b\":[1, 2.50, -0] } ", "not json", "null",
          " [1,2] ", "\"text\"", "{\"a\":\"\xC3\"}", "{\"a\":1,\"a\":2}", "{\"x\":1e999}", "{}", "",
          "\xff"}) {
      // The members are set in order, so n has already grown when the status is chosen: s0 becomes
      // "succeeded" and s1 "running".
      test::insert_run(lib, {.run_id = "s" + std::to_string(n++),
                             .status = n % 2 ? "succeeded" : "running",
                             .snapshot_json = text,
                             .project_id = std::nullopt,
                             .thread_id = std::nullopt,
                             .launch_id = std::nullopt});
    }
    // A succeeded run with its final picture gets its ingest checkpoint written by the listing.
    test::insert_run(lib, {.status = "succeeded",
                           .snapshot_json = accepted.dump(),
                           .launch_id = std::nullopt,
                           .final_asset_id = "fin"});
    lib.exec(
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
        "width,height,z_index,position_locked,created_at,updated_at) VALUES ('n1','p1','t1',"
        "'asset','x1','final','{\"schema_version\":1}',0,0,10,10,1,0,1,1);"
        "INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,created_at) "
        "VALUES ('r1','a1','x1','n1',1);");
  };
  // One fixed clock for both libraries: the listing's repair writes the time it runs at.
  SettableClock clock(1797605028);
  test::TestLibrary full_lib(db::LibraryEnv{.clock = &clock});
  fill(full_lib);
  auto listed = list_cloud_agent_runs(full_lib.db(), 100);
  ASSERT_TRUE(listed);
  recover_listed_agent_runs(full_lib.db(), *listed);
  const auto want = write_stored_cloud_agent_runs(*listed);
  ASSERT_TRUE(want);
  // Guards the comparison: if the repair had not fired, two equal texts would say nothing about
  // repaired runs.
  ASSERT_NE(want->find("_quorvelleAgentIngestV1"), std::string::npos);

  // A second library is needed because the repair writes to the database; in the first one it
  // would find its work already done.
  test::TestLibrary lib(db::LibraryEnv{.clock = &clock});
  fill(lib);
  auto text = list_cloud_agent_runs_text(lib.db(), 100);
  ASSERT_TRUE(text) << text_of(text.error());
  EXPECT_EQ(*text, *want);
}

}  // namespace
}  // namespace qv::core::agent_runs
