/*
 * Checks how a generation turn is drawn on the canvas and kept in step with its job.
 * project_generation_onto_canvas makes the prompt card with its references and parent,
 * project_generation_outputs hangs the results on that card, and set_generation_prompt_status
 * updates its status. The outputs need the prompt card to exist first. Ids are built from the job
 * and the turn, so a replay meets its own rows again instead of adding more. place_card_outputs
 * does the same job for runs that start from a card and have no job.
 */
#include "core/canvas/generation_projection.h"

#include <gtest/gtest.h>

#include "common/error_text.h"
#include "common/test_library.h"
#include "core/canvas/nodes.h"

namespace qv::core::canvas {
namespace {

using test::text_of;

// Holds two active threads and an archived one, t3, in a single project. The three asset sizes are
// picked for the height rule: a hits the upper limit, b the lower one, and c has no usable width.
class Projection : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    lib.exec(
        "INSERT INTO creative_threads (id,project_id,title,origin,archived_at,created_at,"
        "updated_at) VALUES ('t1','p1','t','direct',NULL,1,1),('t2','p1','t','direct',NULL,1,1),"
        "('t3','p1','t','direct',9,1,1);");
    asset("a", "/lib/a.png", 1000, 3000);
    asset("b", "/lib/b.png", 1000, 100);
    asset("c", "/lib/c.png", 0, 500);
  }
  // The lock taken here ends with the helper, so it is free again for the next call. ASSERT leaves
  // just this helper, not SetUp, when an insert fails.
  void asset(const std::string& id, const std::string& path, std::int64_t w, std::int64_t h) {
    auto conn = lib.db().lock();
    ASSERT_TRUE(conn.execute("INSERT INTO assets (id,name,store_path,width,height,created_at) "
                             "VALUES (?1,?2,?3,?4,?5,1)",
                             id, "name-" + id, path, w, h)
                    .has_value());
  }
  // The turn key and the thread id are both "t1", so an id such as gen-prompt:j1:t1:0 does not
  // show by itself which of the two it contains.
  GenerationProjectionRequest request() {
    GenerationProjectionRequest r;
    r.project_id = "p1";
    r.thread_id = "t1";
    r.generation_conversation_id = "conv1";
    r.job_id = "j1";
    r.turn_key = "t1";
    r.prompt = "a cat";
    r.provider = "codex";
    return r;
  }
  CanvasNode node(const std::string& id) {
    auto conn = lib.db().lock();
    auto n = get_canvas_node(conn, id);
    EXPECT_TRUE(n.has_value() && n->has_value()) << id;
    return n.value().value_or(CanvasNode{});
  }
  // For checks on single fields, where the key order and the rest of the payload do not matter.
  nlohmann::json payload(const std::string& id) {
    return nlohmann::json::parse(node(id).payload_json);
  }
  std::int64_t count(const std::string& sql) { return lib.count(sql); }

  test::TestLibrary lib;
};

// The first card of an empty canvas goes to the same default spot, (72, 88), as that of an agent
// launch. Here the payload carries the real job id and starts as "running".
TEST_F(Projection, EmptyCanvasGetsTheDefaultPromptCard) {
  auto r = project_generation_onto_canvas(lib.db(), request());
  ASSERT_TRUE(r.has_value()) << text_of(r.error());
  EXPECT_EQ(r->prompt_node_id, "gen-prompt:j1:t1:0");
  const auto prompt = node(r->prompt_node_id);
  EXPECT_EQ(prompt.x, 72);
  EXPECT_EQ(prompt.y, 88);
  EXPECT_EQ(prompt.z_index, 1);
  EXPECT_EQ(prompt.width, 260);
  EXPECT_EQ(prompt.height, 148);
  EXPECT_FALSE(prompt.position_locked);
  EXPECT_EQ(prompt.payload_json,
            "{\"schema_version\":1,\"text\":\"a cat\",\"applied_prompt\":null,\"provider\":"
            "\"codex\",\"provider_session_id\":null,\"job_id\":\"j1\",\"turn_key\":\"t1\","
            "\"ratio\":null,\"visual_profile\":null,\"status\":\"running\"}");
  // The call also ties the generation conversation to the thread. The next test relies on this
  // tie.
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_generation_links WHERE thread_id='t1'"), 1);
}

// Covers a blank turn key, an archived thread and a conversation that is already tied elsewhere.
// The link count after the first two shows that a refused call ties nothing.
TEST_F(Projection, RequiredTextsAndThreadsAreChecked) {
  auto r = request();
  r.turn_key = "  ";
  auto out = project_generation_onto_canvas(lib.db(), r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()), "project canvas: turn key must not be empty");

  r = request();
  r.thread_id = "t3";
  out = project_generation_onto_canvas(lib.db(), r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()), "not found: active creative thread t3 in project p1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_generation_links"), 0);

  // This success binds conv1 to t1. The next request comes with another job but the same
  // conversation, so only its thread, t2, is in conflict.
  ASSERT_TRUE(project_generation_onto_canvas(lib.db(), request()).has_value());
  r = request();
  r.thread_id = "t2";
  r.job_id = "j2";
  out = project_generation_onto_canvas(lib.db(), r);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()),
            "project canvas: generation conversation already belongs to another creative thread");
  // The single card is the prompt of the successful call; the refused one added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes"), 1);
}

// The second call must find the prompt, both reference cards, both edges and the conversation
// link. It leaves the card where the user put it but sets the status in the payload back to
// "running".
TEST_F(Projection, ReplayReusesEverything) {
  auto r = request();
  r.references = {"/lib/a.png", "/lib/b.png"};
  auto first = project_generation_onto_canvas(lib.db(), r);
  ASSERT_TRUE(first.has_value()) << text_of(first.error());
  // The user moves the prompt card and the status moves on.
  lib.exec(
      "UPDATE canvas_nodes SET x=5000, y=6000, payload_json=json_set(payload_json,'$.status',"
      "'done') WHERE id='gen-prompt:j1:t1:0';");
  auto second = project_generation_onto_canvas(lib.db(), r);
  ASSERT_TRUE(second.has_value()) << text_of(second.error());
  EXPECT_EQ(second->reference_node_ids, first->reference_node_ids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM thread_generation_links"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='prompt'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='asset'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges"), 2);
  const auto prompt = node("gen-prompt:j1:t1:0");
  EXPECT_EQ(prompt.x, 5000);
  EXPECT_EQ(prompt.y, 6000);
  EXPECT_EQ(payload("gen-prompt:j1:t1:0")["status"], "running");
}

// Cards and payload follow different rules: the repeated file gets one card and one edge, while
// the payload lists all three references as they were given.
TEST_F(Projection, RepeatedAndSkippedReferences) {
  auto r = request();
  r.references = {"/lib/a.png", "/lib/b.png", "/lib/a.png"};
  auto out = project_generation_onto_canvas(lib.db(), r);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->reference_node_ids,
            (std::vector<std::string>{"gen-reference:j1:t1:0", "gen-reference:j1:t1:1"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE id IN "
                  "('gen-edge:j1:t1:input-0','gen-edge:j1:t1:input-1')"),
            2);
  EXPECT_EQ(payload(out->prompt_node_id)["reference_assets"].size(), 3u);
  // Using a library file as a reference also makes it a member of the project, once for each
  // asset.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1'"), 2);
  // At a card width of 190, 1000 x 3000 would be 570 high and is cut to 242, while 1000 x 100
  // would be 19 and is raised to 112. The caption adds 30 to both.
  EXPECT_EQ(node("gen-reference:j1:t1:0").height, 242 + 30);
  EXPECT_EQ(node("gen-reference:j1:t1:1").height, 112 + 30);

  // A reference whose node id entry is none gets no card but stays in the payload.
  auto r2 = request();
  r2.job_id = "j2";
  r2.generation_conversation_id = "conv2";
  r2.references = {"/lib/c.png"};
  // An empty entry means something else here than in an agent launch, where the asset is then
  // looked up or given a new card.
  r2.reference_node_ids = {std::nullopt};
  out = project_generation_onto_canvas(lib.db(), r2);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->reference_node_ids.empty());
  EXPECT_EQ(payload(out->prompt_node_id)["reference_assets"][0]["asset_id"], "c");

  // Outside files get a card named after the file, 148.2 + 30 high, without an asset.
  auto r3 = request();
  r3.job_id = "j3";
  r3.generation_conversation_id = "conv3";
  r3.references = {"/elsewhere/外部.png", "/lib/a.png"};
  // The parent is also the second reference, so it gets no reference card. That leaves the outside
  // file as the only one counted below.
  r3.parent_asset_path = "/lib/a.png";
  out = project_generation_onto_canvas(lib.db(), r3);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  ASSERT_EQ(out->reference_node_ids.size(), 1u);
  const auto outside = node(out->reference_node_ids[0]);
  EXPECT_FALSE(outside.asset_id.has_value());
  // The literal is written with its rounding error because the comparison is exact and this height
  // rule divides before it multiplies. A tidy 178.2 would not match.
  EXPECT_EQ(outside.height, 148.20000000000002 + 30);
  EXPECT_EQ(nlohmann::json::parse(outside.payload_json)["snapshot"]["name"], "外部.png");
}

// Goes through the ways to a parent: a new card for a library asset, a card already there, a named
// card that does not match the path, and a path the library does not know.
TEST_F(Projection, ParentCardsAndRelations) {
  auto r = request();
  r.parent_asset_path = "/lib/b.png";
  r.creative_relation = CreativeRelation::kRetry;
  auto out = project_generation_onto_canvas(lib.db(), r);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->parent_node_id, "gen-parent:j1:t1:0");
  const auto parent = node("gen-parent:j1:t1:0");
  // A parent card that had to be made counts as an output, although no run on this canvas produced
  // it.
  EXPECT_EQ(parent.role, CanvasNodeRole::kOutput);
  EXPECT_EQ(parent.x, 24);  // max(72 - 240, 24)
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE id='gen-edge:j1:t1:parent' AND "
                  "kind='retry' AND ordinal=0"),
            1);

  // A later turn continues from the same asset: the card is found, no new one; no relation,
  // no edge, but the parent is still returned.
  auto r2 = request();
  // A new job id alone makes this a new turn. The conversation stays conv1, which is allowed
  // because the thread is the same.
  r2.job_id = "j2";
  r2.parent_asset_path = "/lib/b.png";
  out = project_generation_onto_canvas(lib.db(), r2);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->parent_node_id, "gen-parent:j1:t1:0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE id='gen-edge:j2:t1:parent'"), 0);

  // An explicit parent card of another file.
  auto r3 = request();
  r3.job_id = "j3";
  // The named card shows asset b while the path below belongs to a. The call refuses the
  // contradiction and does not pick one of them.
  r3.parent_node_id = "gen-parent:j1:t1:0";
  r3.parent_asset_path = "/lib/a.png";
  out = project_generation_onto_canvas(lib.db(), r3);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()),
            "project canvas: parent node gen-parent:j1:t1:0 does not match parent asset path");

  // A parent path outside the library: no parent, no error.
  auto r4 = request();
  r4.job_id = "j4";
  r4.parent_asset_path = "/nowhere.png";
  out = project_generation_onto_canvas(lib.db(), r4);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->parent_node_id.has_value());
}

TEST_F(Projection, OutputsAndStatus) {
  // No prompt card exists yet, so there is nothing to hang outputs on. Even an empty output list
  // is refused in that case.
  auto missing = project_generation_outputs(lib.db(), "p1", "t1", "j1", "t1", std::nullopt, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(text_of(missing.error()), "not found: project prompt node gen-prompt:j1:t1:0");

  ASSERT_TRUE(project_generation_onto_canvas(lib.db(), request()).has_value());
  // Moves the card and raises its z, so that the numbers below can only come from the stored card,
  // not from the default spot.
  lib.exec("UPDATE canvas_nodes SET x=100, y=50, z_index=7 WHERE id='gen-prompt:j1:t1:0';");
  // The ids are those of the seeded assets but the sizes differ on purpose. Asset a is 1000 x 3000
  // in the database, which would give a height of 272; the expected 220 comes from the 1024 x 1024
  // passed in.
  assets::Asset o1;
  o1.id = "a";
  o1.name = "one";
  o1.width = 1024;
  o1.height = 1024;
  assets::Asset o2 = o1;
  o2.id = "b";
  o2.width = 1000;
  o2.height = 2000;
  assets::Asset o3 = o1;
  o3.id = "c";
  o3.width.reset();
  auto ids =
      project_generation_outputs(lib.db(), "p1", "t1", "j1", "t1", std::string("s1"), {o1, o2, o3});
  ASSERT_TRUE(ids.has_value()) << text_of(ids.error());
  ASSERT_EQ(ids->size(), 3u);
  const auto n1 = node((*ids)[0]);
  const auto n2 = node((*ids)[1]);
  EXPECT_EQ((*ids)[0], "gen-output:j1:t1:a");
  // The row starts 72 right of the prompt card, 100 + 260 + 72 = 432. The next output follows 218
  // further on, the card width of 190 plus 28, at the same y.
  EXPECT_EQ(n1.x, 432);
  EXPECT_EQ(n2.x, 650);
  EXPECT_EQ(n1.y, 50);
  // Outputs stack above the prompt card, which was set to 7, in list order.
  EXPECT_EQ(n1.z_index, 8);
  EXPECT_EQ(n2.z_index, 9);
  EXPECT_EQ(n1.height, 220);
  EXPECT_EQ(n2.height, 272);
  EXPECT_EQ(node((*ids)[2]).height, 178.20000000000002);
  // Placing outputs also finishes the turn: the prompt becomes "done" and takes over the session
  // id from the call.
  EXPECT_EQ(payload("gen-prompt:j1:t1:0")["status"], "done");
  EXPECT_EQ(payload("gen-prompt:j1:t1:0")["provider_session_id"], "s1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE kind='produced'"), 3);

  // Replaying in another order names another output under an existing edge id: refused whole.
  auto swapped =
      project_generation_outputs(lib.db(), "p1", "t1", "j1", "t1", std::nullopt, {o2, o1});
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(text_of(swapped.error()),
            "project canvas: stable projection edge id gen-edge:j1:t1:produced-0 replayed with "
            "different content");

  // Status: a given session id replaces, an absent one keeps.
  auto set = [&](const std::string& status, std::optional<std::string> session,
                 const std::string& thread = "t1") {
    // Returns true when a prompt card was updated. The thread can be chosen so that a card looked
    // for under the wrong thread can be tried below.
    return set_generation_prompt_status(lib.db(), "p1", thread, "j1", "t1", status, session);
  };
  EXPECT_EQ(set("failed", std::nullopt).value(), true);
  EXPECT_EQ(payload("gen-prompt:j1:t1:0")["status"], "failed");
  EXPECT_EQ(payload("gen-prompt:j1:t1:0")["provider_session_id"], "s1");
  EXPECT_EQ(set("querying", std::string("s2")).value(), true);
  EXPECT_EQ(payload("gen-prompt:j1:t1:0")["provider_session_id"], "s2");
  // Sets a known old time first, so the check after the next call can tell whether t2 was touched.
  lib.exec("UPDATE creative_threads SET updated_at=1 WHERE id='t2';");
  // The prompt belongs to t1, so looking for it under t2 finds nothing. That is reported as false,
  // not as an error, and t2 keeps its time.
  EXPECT_EQ(set("failed", std::nullopt, "t2").value(), false);
  EXPECT_EQ(lib.count("SELECT updated_at FROM creative_threads WHERE id='t2'"), 1);

  // An empty output list still marks the turn done.
  auto empty = project_generation_outputs(lib.db(), "p1", "t1", "j1", "t1", std::nullopt, {});
  // The status was last set to "querying", so the "done" below must come from this call and not
  // from the earlier outputs.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(payload("gen-prompt:j1:t1:0")["status"], "done");
}

// The outputs of a run without a job, beside the draft card it ran from, in the row the turn
// outputs use, each moved off the cards it would cover.
TEST_F(Projection, CardOutputsGoBesideTheirSourceCardOnceAndCoverNothing) {
  // The draft card ends at x 360 and has thread t1, which its outputs take over. The "loose" note
  // has no thread and is used at the end for the case that must place nothing.
  lib.exec(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
      "width,height,z_index,position_locked,hidden_at,created_at,updated_at) VALUES "
      "('draft','p1','t1','prompt',NULL,NULL,'{\"schema_version\":1,\"text\":\"t\"}',100,50,"
      "260,148,4,0,NULL,1,1),"
      "('loose','p1',NULL,'note',NULL,NULL,'{\"schema_version\":1,\"text\":\"\"}',100,600,"
      "240,140,2,0,NULL,1,1),"
      // In the way of the second output; a hidden card in the way of the first counts for nothing.
      "('block','p1',NULL,'note',NULL,NULL,'{\"schema_version\":1,\"text\":\"\"}',680,60,"
      "100,100,9,0,NULL,1,1),"
      "('gone','p1',NULL,'note',NULL,NULL,'{\"schema_version\":1,\"text\":\"\"}',440,60,"
      "100,100,30,0,5,1,1);"
      "INSERT INTO assets (id,name,store_path,width,height,created_at) VALUES "
      "('wide','片段','/lib/wide.mp4',1376,768,1),('unknown','u','/lib/u.mp4',NULL,NULL,1);");

  // The last id is not an asset of the library. It is left out without an error, so two cards come
  // back for three ids.
  const CardOutputs request{.project_id = "p1",
                            .source_node_id = "draft",
                            .asset_ids = {"wide", "unknown", "not-in-library"},
                            .run_key = std::string("r1")};
  auto ids = place_card_outputs(lib.db(), request);
  ASSERT_TRUE(ids.has_value()) << text_of(ids.error());
  EXPECT_EQ(*ids, (std::vector<std::string>{"r1-out-0", "r1-out-1"}));
  const auto first = node("r1-out-0");
  const auto second = node("r1-out-1");
  // One row of expected values for each placed card, so both go through the same checks below.
  struct Want {
    CanvasNode got;
    double x, y, height;
    std::int64_t z;
  };
  // Stacking and placing treat hidden cards differently: the hidden one at z 30 does not block a
  // spot, yet the new cards start at 31, above it. The second card moves to (436, -152.2) and ends
  // at y 26, clear of the first, whose top is at 50.
  for (const auto& [got, x, y, height, z] : {
           // 72 right of the card, at its top; the one card-height rule of every output card (a
           // wide picture no lower than 112, plus its caption).
           Want{first, 432, 50, 112 + 30, 31},
           // 650 would cover the card at 680: the first free spot of the ring around it, searched
           // from the top left, one card and 24 away.
           Want{second, 650 - (190 + 24), 50 - (178.20000000000002 + 24), 178.20000000000002, 32},
       }) {
    EXPECT_EQ(got.x, x) << got.id;
    EXPECT_EQ(got.y, y) << got.id;
    EXPECT_EQ(got.width, 190) << got.id;
    EXPECT_EQ(got.height, height) << got.id;
    EXPECT_EQ(got.z_index, z) << got.id;
    EXPECT_EQ(got.thread_id, std::optional<std::string>("t1"));
    EXPECT_EQ(got.role, CanvasNodeRole::kOutput);
  }
  // Without a job there is nothing to record about the run, so execution is null as a whole
  // instead of an object with null fields.
  EXPECT_EQ(first.payload_json,
            R"({"schema_version":1,"snapshot":{"name":"片段","width":1376,"height":768},)"
            R"("execution":null})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE kind='produced' AND "
                  "from_node_id='draft' AND ((id='r1-produced-0' AND to_node_id='r1-out-0' AND "
                  "ordinal=0) OR (id='r1-produced-1' AND to_node_id='r1-out-1' AND ordinal=1))"),
            2);

  // The same run placed again (another window's status call) adds no card and moves none; only a
  // link gone missing is made again.
  lib.exec("DELETE FROM canvas_edges WHERE id='r1-produced-1';");
  // The run key makes the card ids repeatable, r1-out-0 and r1-out-1, and that is how this second
  // call recognises its own cards.
  ASSERT_TRUE(place_card_outputs(lib.db(), request).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE asset_id IN ('wide','unknown')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE kind='produced'"), 2);
  // The second card had been moved aside when it was placed. A call that searched for a spot again
  // could put it elsewhere.
  EXPECT_EQ(node("r1-out-1").y, second.y);

  // Without a run key each run gets cards of its own, off the earlier ones.
  auto again = place_card_outputs(lib.db(), {.project_id = "p1",
                                             .source_node_id = "draft",
                                             .asset_ids = {"wide"},
                                             .run_key = std::nullopt});
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  // The normal spot at (432, 50) is held by r1-out-0, so this card has to give way and cannot have
  // y 50.
  EXPECT_NE(node((*again)[0]).y, 50);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE kind='produced'"), 3);
  // A card no longer there, on another canvas or outside every thread gets nothing.
  for (const auto& [project, source] :
       {std::pair{"p1", "nowhere"}, std::pair{"p2", "draft"}, std::pair{"p1", "loose"}}) {
    // These count as nothing to do, not as failures: the call succeeds with an empty list, so
    // callers cannot rely on an error to notice that the source card is gone.
    auto none = place_card_outputs(
        lib.db(), {.project_id = project, .source_node_id = source, .asset_ids = {"wide"}});
    ASSERT_TRUE(none.has_value()) << project << source;
    EXPECT_TRUE(none->empty()) << project << source;
  }
}

}  // namespace
}  // namespace qv::core::canvas
