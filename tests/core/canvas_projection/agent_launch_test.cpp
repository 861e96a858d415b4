/*
 * Runs create_agent_launch_nodes on a seeded library and reads the canvas rows back to check ids,
 * positions, payloads and edges. A launch makes one prompt card, finds or makes a card for its
 * references, and links these and an optional parent to the prompt. Card and edge ids are built
 * from the launch id, which is how a repeated launch finds its own cards again. The fixture's
 * library is shared by all helpers of a test, so cards placed by SQL before a launch shape where
 * the new cards go.
 */
#include "core/canvas/agent_launch.h"

#include <gtest/gtest.h>

#include "common/error_text.h"
#include "common/test_library.h"
#include "core/canvas/generation_placement.h"
#include "core/canvas/nodes.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::canvas {
namespace {

using test::text_of;

// Seeds what the launch checks tell apart: t1 and t2 are active threads of p1, t3 is an archived
// one, and u1 belongs to p2. No cards exist at the start, so a test that needs an occupied canvas
// places them with card().
class AgentLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.add_project("p1");
    lib.add_project("p2");
    lib.add_thread("p1", "t1");
    lib.add_thread("p1", "t2");
    lib.add_thread("p2", "u1");
    lib.exec(
        "INSERT INTO creative_threads (id,project_id,title,origin,archived_at,created_at,"
        "updated_at) VALUES ('t3','p1','old','direct',50,1,1);");
    // These assets have no size, so their reference cards get the fallback height of 178.2, which
    // the row positions below are worked out from.
    for (const char* id : {"a", "b", "c", "d", "e"})
      lib.add_asset_row({.id = id, .width = std::nullopt, .height = std::nullopt});
    lib.add_asset_row({.id = "tall", .width = 1000, .height = 4000});
  }
  // The smallest launch that succeeds. References, parent, ratio and visual profile are left out,
  // and tests add just what they examine.
  ProjectAgentLaunchInput input() {
    ProjectAgentLaunchInput in;
    in.project_id = "p1";
    in.thread_id = "t1";
    in.launch_id = "L1";
    in.prompt = "make a poster";
    in.provider = "cloud";
    return in;
  }
  // An asset card placed by hand.
  void card(const std::string& id, const std::string& asset, const std::string& role, double x,
            double y, const std::string& thread = "t1", const std::string& project = "p1",
            bool hidden = false) {
    // Cards placed this way are 190 wide and 178.2 high with z 1, and they share created_at 1. A
    // test that depends on which card is older has to change that time itself.
    lib.exec(
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,"
        "x,y,width,height,z_index,position_locked,hidden_at,created_at,updated_at) VALUES ('" +
        id + "','" + project + "','" + thread + "','asset','" + asset + "','" + role +
        "','{\"schema_version\":1,\"snapshot\":{\"name\":\"n\",\"width\":null,\"height\":"
        "null}}'," +
        std::to_string(x) + "," + std::to_string(y) + ",190,178.2,1,0," + (hidden ? "5" : "NULL") +
        ",1,1);");
  }
  // Uses EXPECT because ASSERT returns without a value and cannot be used in a function that
  // returns one. If the card is not found, the failure is recorded and an empty node comes back,
  // so the caller's checks fail without dereferencing nothing.
  CanvasNode node(const std::string& id) {
    auto conn = lib.db().lock();
    auto n = get_canvas_node(conn, id);
    EXPECT_TRUE(n && *n) << id;
    return n && *n ? **n : CanvasNode{};
  }
  std::int64_t count(const std::string& sql) { return lib.count(sql); }
  Result<AgentLaunchNodes> launch(const ProjectAgentLaunchInput& in) {
    return create_agent_launch_nodes(lib.db(), in);
  }
  test::TestLibrary lib;
};

// On an empty canvas the prompt card lands at (72, 88), the default spot, with z 1.
TEST_F(AgentLaunch, EmptyCanvasGetsOnlyThePromptCard) {
  auto in = input();
  in.ratio = "16:9";
  in.visual_profile = VisualProfileRefV1{"vp", -1, "h"};
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->prompt_node_id, "agent-prompt:L1:0:0");
  EXPECT_TRUE(out->reference_node_ids.empty());
  EXPECT_EQ(out->parent_node_id, std::nullopt);
  const auto prompt = node(out->prompt_node_id);
  EXPECT_EQ(prompt.x, 72);
  EXPECT_EQ(prompt.y, 88);
  EXPECT_EQ(prompt.width, 260);
  EXPECT_EQ(prompt.height, 148);
  EXPECT_EQ(prompt.z_index, 1);
  EXPECT_EQ(prompt.thread_id, "t1");
  EXPECT_FALSE(prompt.position_locked);
  // Compared as text, so key order and the explicit nulls are part of what is checked. The launch
  // id is stored as turn_key while job_id stays null, and the profile version of -1 passes through
  // unchanged.
  EXPECT_EQ(prompt.payload_json,
            R"({"schema_version":1,"text":"make a poster","applied_prompt":null,"provider":)"
            R"("cloud","provider_session_id":null,"job_id":null,"turn_key":"L1","ratio":"16:9",)"
            R"("visual_profile":{"profile_id":"vp","version":-1,"hash":"h"},"status":"creating"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges"), 0);
}

// Covers refusals before and during the placing of references. Blank means more than empty: a
// space, a tab and the full-width space U+3000 are refused as well.
TEST_F(AgentLaunch, RequiredTextsThreadAndMissingAssetsLeaveNoTrace) {
  const struct {
    void (*change)(ProjectAgentLaunchInput&);
    const char* error;
  } cases[] = {
      {[](auto& in) { in.project_id = ""; }, "project canvas: project id must not be empty"},
      {[](auto& in) { in.thread_id = " "; }, "project canvas: thread id must not be empty"},
      {[](auto& in) { in.launch_id = "\t"; }, "project canvas: agent launch id must not be empty"},
      {[](auto& in) { in.prompt = "\u3000"; }, "project canvas: agent prompt must not be empty"},
      {[](auto& in) { in.thread_id = "t3"; }, "not found: active creative thread t3 in project p1"},
      {[](auto& in) { in.thread_id = "u1"; }, "not found: active creative thread u1 in project p1"},
      {[](auto& in) {
         // The known asset stands before the unknown one, so a card already made for it would show
         // up in the node count below if the launch were not undone as a whole.
         in.reference_asset_ids = {"a", "zz"};
       },
       "not found: asset zz"},
      {[](auto& in) { in.reference_asset_ids = {"a"}, in.reference_node_ids = {"gone"}; },
       "not found: reference node gone"},
  };
  // Taken before the refused launches, so that comparing it afterwards shows they did not touch
  // the canvas either.
  const auto before = lib.text("SELECT updated_at FROM project_canvases WHERE project_id='p1'");
  for (const auto& c : cases) {
    auto in = input();
    c.change(in);
    auto out = launch(in);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(text_of(out.error()), c.error);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes"), 0);
  EXPECT_EQ(lib.text("SELECT updated_at FROM project_canvases WHERE project_id='p1'"), before);

  // The thread is valid and active here, so the refusal can only come from the missing canvas row.
  lib.add_project(test::ProjectSeed{.id = "bare", .with_canvas = false});
  lib.add_thread("bare", "b1");
  auto in = input();
  in.project_id = "bare";
  in.thread_id = "b1";
  auto out = launch(in);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(text_of(out.error()), "not found: project canvas bare");
}

// The picture height at a card width of 190 is kept between 112 and 242, then 30 is added. For
// 1000 x 4000 that is 760, cut to 242, giving 272; for 4000 x 1000 it is 47.5, raised to 112,
// giving 142. A missing side or a width of 0 gives 178.2 instead of a division.
TEST_F(AgentLaunch, ReferenceCardHeightMultipliesFirst) {
  const struct {
    std::optional<std::uint32_t> w, h;
    double want;
  } cases[] = {
      {1000, 4000, 272},
      {4000, 1000, 142},
      {1000, 1000, 220},
      // 190 × 780 ÷ 1000 is 148.2 exactly as a double; dividing first gives 148.20000000000002.
      {1000, 780, 178.2},
      {std::nullopt, 500, 178.2},
      {500, std::nullopt, 178.2},
      {0, 500, 178.2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_reference_card_height(c.w, c.h), c.want)
        << c.w.value_or(0) << "x" << c.h.value_or(0);
  }
  // Pins that the two height functions differ for the same picture. Replacing one by the other
  // would shift stored heights by a last-digit rounding error and break the exact comparisons in
  // these tests.
  EXPECT_NE(agent_reference_card_height(1000, 780), asset_card_height(1000, 780));
}

// New reference cards fill rows of three, 230 apart, which is the card width of 190 plus a gap of
// 40. The second row starts one card height and a gap lower: 294 + 178.2 + 40 = 512.2.
TEST_F(AgentLaunch, NewReferenceCardsFlowBelowWhereTheAgentCardGoes) {
  // A far-away card puts the canvas's right edge at 328, so the prompt card lands at x = 400.
  card("far", "e", "output", 138, 9000, "t2");
  auto in = input();
  in.reference_asset_ids = {"a", "b", "c", "d", "tall"};
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  const auto prompt = node(out->prompt_node_id);
  EXPECT_EQ(prompt.x, 400);
  EXPECT_EQ(prompt.y, 88);
  ASSERT_EQ(out->reference_node_ids.size(), 5u);
  // Base point (400 + 332, 88 - 18 + 184) = (732, 254); rows start 40 below it.
  const std::pair<double, double> want[] = {
      {732, 294}, {962, 294}, {1192, 294}, {732, 512.2}, {962, 512.2}};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto n = node(out->reference_node_ids[i]);
    EXPECT_EQ(n.id, "agent-reference:L1:0:" + std::to_string(i));
    EXPECT_EQ(n.x, want[i].first) << i;
    EXPECT_DOUBLE_EQ(n.y, want[i].second) << i;
    // The far card has z 1 and the prompt takes 2, so the references stack from 3 upwards in list
    // order.
    EXPECT_EQ(n.z_index, 3 + static_cast<std::int64_t>(i));
    // Input edges run from the reference to the prompt, and both the edge id and the ordinal carry
    // the position in the reference list.
    EXPECT_EQ(lib.text("SELECT kind||':'||ordinal||':'||to_node_id FROM canvas_edges WHERE "
                       "id='agent-edge:L1:0:input-" +
                       std::to_string(i) + "'"),
              "input:" + std::to_string(i) + ":agent-prompt:L1:0:0");
  }
  // The tall asset's own size decides its height: 1000 x 4000 hits the upper limit, 242 + 30.
  EXPECT_EQ(node("agent-reference:L1:0:4").height, 272);
  EXPECT_EQ(node("agent-reference:L1:0:0").height, 178.2);
  // The snapshot keeps the asset's name and its unknown sizes as null, and the launch id is
  // recorded as run_id, while the job and turn stay null.
  EXPECT_EQ(node("agent-reference:L1:0:1").payload_json,
            R"({"schema_version":1,"snapshot":{"name":"b","width":null,"height":null},)"
            R"("execution":{"job_id":null,"turn_key":null,"run_id":"L1","artifact_id":null}})");
}

// A taken cell is skipped as a whole; the card is not nudged within it. With the cell at 962
// covered, b goes on to 1192 and c wraps to the next row.
TEST_F(AgentLaunch, BlockedCellsMoveCardsOnAndCountTheirHeight) {
  card("far", "e", "output", 138, 9000, "t2");
  // A group box (which does not move the canvas's right edge) covers the second cell.
  lib.exec(
      "INSERT INTO canvas_groups (id,project_id,name,x,y,width,height,created_at,updated_at) "
      "VALUES ('g','p1','g',962,294,190,178.2,1,1);");
  auto in = input();
  in.reference_asset_ids = {"a", "b", "c"};
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(node("agent-reference:L1:0:0").x, 732);
  EXPECT_EQ(node("agent-reference:L1:0:1").x, 1192);
  EXPECT_EQ(node("agent-reference:L1:0:2").x, 732);
  // The next row is measured from the card height, as without a block: 294 + 178.2 + 40.
  EXPECT_DOUBLE_EQ(node("agent-reference:L1:0:2").y, 512.2);
}

// Three references leave one card: the second "a" repeats the first, and "b" is already linked as
// the parent. Without the skip, b would be tied to the prompt twice, once as input and once as
// parent.
TEST_F(AgentLaunch, RepeatedAndParentReferencesAreSkipped) {
  card("out-b", "b", "output", 100, 100);
  auto in = input();
  in.reference_asset_ids = {"a", "b", "a"};
  in.parent_asset_id = "b";
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->reference_node_ids, std::vector<std::string>{"agent-reference:L1:0:0"});
  // The parent was given by asset alone, which works because b has exactly one visible output card
  // in this thread.
  EXPECT_EQ(out->parent_node_id, "out-b");
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges WHERE id LIKE 'agent-edge:L1:0:input-%'"), 1);
  EXPECT_EQ(lib.text("SELECT kind||':'||from_node_id FROM canvas_edges WHERE "
                     "id='agent-edge:L1:0:parent'"),
            "continued:out-b");
}

// Shows the order in which a card is chosen: the input edge of an earlier run of the same launch,
// then the card named for that position, then the oldest reference card of the asset, and last a
// new one.
TEST_F(AgentLaunch, ExistingCardsAreFoundBeforeANewOneIsMade) {
  card("ref-a-old", "a", "reference", 3000, 3000, "t2");
  card("ref-a-new", "a", "reference", 3300, 3000, "t2");
  // Both cards would otherwise share created_at 1. With the later time on ref-a-new, the older
  // card is the one that must be picked for "a". They sit in t2, so reuse reaches across threads
  // of the project.
  lib.exec("UPDATE canvas_nodes SET created_at=2 WHERE id='ref-a-new';");
  card("ref-b", "b", "reference", 3600, 3000, "t2");
  auto in = input();
  in.reference_asset_ids = {"a", "b", "c"};
  // An empty entry means no card is named for that position, so the asset is looked up instead.
  // The third asset has no entry and no card, and its new id ends in 2 because it counts the
  // position in the list, not the new cards.
  in.reference_node_ids = {std::nullopt, "ref-b"};  // shorter than the assets
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->reference_node_ids,
            (std::vector<std::string>{"ref-a-old", "ref-b", "agent-reference:L1:0:2"}));
  // Reused cards stay where they are.
  EXPECT_EQ(node("ref-b").x, 3600);

  // A launch of the same id finds its cards by their input edges, whatever is named now.
  in.reference_node_ids = {"ref-a-new"};
  // Had the name been honoured, the first id would now be ref-a-new instead of ref-a-old.
  auto again = launch(in);
  ASSERT_TRUE(again.has_value()) << text_of(again.error());
  EXPECT_EQ(again->reference_node_ids, out->reference_node_ids);
}

// A named card must be visible, have the reference role, lie in the launch's project and show the
// asset at the same position. Breaking any one of these gives the same message.
TEST_F(AgentLaunch, NamedReferenceCardsAreChecked) {
  card("ref-a", "a", "reference", 3000, 3000);
  card("ref-hidden", "a", "reference", 3000, 3000, "t1", "p1", true);
  card("out-a", "a", "output", 3000, 3000);
  card("ref-other", "a", "reference", 3000, 3000, "u1", "p2");
  const struct {
    const char* named;
    const char* asset;
  } refused[] = {{"ref-hidden", "a"}, {"out-a", "a"}, {"ref-other", "a"}, {"ref-a", "b"}};
  for (const auto& r : refused) {
    auto in = input();
    in.reference_asset_ids = {r.asset};
    in.reference_node_ids = {std::string(r.named)};
    auto out = launch(in);
    ASSERT_FALSE(out.has_value()) << r.named;
    EXPECT_EQ(text_of(out.error()), "project canvas: invalid Agent canvas reference node")
        << r.named;
  }
  auto in = input();
  in.reference_asset_ids = {"a"};
  in.reference_node_ids = {"ref-a"};
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->reference_node_ids, std::vector<std::string>{"ref-a"});
}

// The first five cases name a card and the last two give just an asset. The cards share one spot
// because only their role, thread, asset and visibility matter here.
TEST_F(AgentLaunch, ParentChecks) {
  card("out-a", "a", "output", 100, 100);
  // Its role, final, is one a parent may have, so being hidden is the single reason for the
  // refusal. A hidden card and an unknown id get different messages.
  card("hidden-a", "a", "final", 100, 100, "t1", "p1", true);
  card("ref-a", "a", "reference", 100, 100);
  card("other-thread", "a", "output", 100, 100, "t2");
  card("out-c1", "c", "output", 100, 100);
  // Together with out-c1 this makes asset c ambiguous. The launch refuses to guess between them
  // and asks for a node id.
  card("out-c2", "c", "intermediate", 100, 100);
  const struct {
    std::optional<std::string> node, asset;
    const char* error;
  } cases[] = {
      {"hidden-a", std::nullopt, "not found: visible canvas parent node hidden-a"},
      {"nope", std::nullopt, "not found: canvas parent node nope"},
      {"ref-a", std::nullopt,
       "project canvas: parent node ref-a must be an output, intermediate, or final asset"},
      {"other-thread", std::nullopt,
       "project canvas: parent node other-thread belongs to another creative thread"},
      {"out-a", "b", "project canvas: parent node out-a does not match parent asset b"},
      {std::nullopt, "b", "project canvas: agent parent asset is not an output of this thread"},
      {std::nullopt, "c",
       "project canvas: asset c matches multiple visible continuation nodes in project p1 thread "
       "t1; use an exact node id"},
  };
  for (const auto& c : cases) {
    auto in = input();
    in.parent_node_id = c.node;
    in.parent_asset_id = c.asset;
    auto out = launch(in);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(text_of(out.error()), c.error);
  }
  // Giving both is allowed when they agree. The node id decides, so the other cards that show
  // asset a do not get in the way.
  auto in = input();
  in.parent_node_id = "out-a";
  in.parent_asset_id = "a";
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(out->parent_node_id, "out-a");
}

// With a reused card as its source, the prompt goes 72 to its right and level with its top: 100 +
// 190 + 72 = 362 and y 300.
TEST_F(AgentLaunch, NewPromptStacksBesideAReusedSource) {
  card("ref-a", "a", "reference", 100, 300);
  auto in = input();
  in.reference_asset_ids = {"a"};
  auto out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(node(out->prompt_node_id).x, 362);
  EXPECT_EQ(node(out->prompt_node_id).y, 300);

  // In a second launch a card in the band pushes the prompt down, 40 below it.
  card("block", "e", "output", 400, 350, "t2");
  // A new launch id is needed for a new prompt card. The old prompt now stands at (362, 300) and
  // ends at 448; going 40 below it would still hit the block, which reaches down to 528.2, so the
  // prompt ends up at 568.2.
  in.launch_id = "L2";
  out = launch(in);
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(node(out->prompt_node_id).x, 362);
  EXPECT_DOUBLE_EQ(node(out->prompt_node_id).y, 350 + 178.2 + 40);
}

// Repeating a launch must not undo what happened to its cards since: positions stay, while the
// prompt's payload is written afresh.
TEST_F(AgentLaunch, SecondCallRewritesOnlyThePromptPayload) {
  auto in = input();
  in.reference_asset_ids = {"a", "b"};
  auto first = launch(in);
  ASSERT_TRUE(first.has_value()) << text_of(first.error());
  // Moves the cards by one and marks them done, so a second call that placed them again would be
  // noticed. The counts and positions below are read after this change for the same reason.
  lib.exec(
      "UPDATE canvas_nodes SET x=x+1, payload_json=json_set(payload_json,'$.status','done') "
      "WHERE thread_id='t1';");
  const auto nodes = count("SELECT COUNT(*) FROM canvas_nodes");
  const auto edges = count("SELECT COUNT(*) FROM canvas_edges");
  const auto positions = lib.text("SELECT group_concat(id||'@'||x||','||y,' ') FROM canvas_nodes");
  auto second = launch(in);
  ASSERT_TRUE(second.has_value()) << text_of(second.error());
  EXPECT_EQ(second->prompt_node_id, first->prompt_node_id);
  EXPECT_EQ(second->reference_node_ids, first->reference_node_ids);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes"), nodes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_edges"), edges);
  EXPECT_EQ(lib.text("SELECT group_concat(id||'@'||x||','||y,' ') FROM canvas_nodes"), positions);
  // The status goes from the "done" set above back to "creating", which proves that the payload
  // really was rewritten.
  EXPECT_EQ(lib.text("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE "
                     "id='agent-prompt:L1:0:0'"),
            "creating");
}

// Checks the JSON form of the launch input. The written text is compared as a whole, so unset
// options must appear as null and empty entries in the node list must be kept.
TEST(AgentLaunchRecord, CamelCaseKeysInOrder) {
  ProjectAgentLaunchInput in;
  in.project_id = "p";
  in.thread_id = "t";
  in.launch_id = "L";
  in.prompt = "x";
  in.provider = "cloud";
  in.reference_asset_ids = {"a", "b"};
  in.reference_node_ids = {std::nullopt, "n"};
  EXPECT_EQ(json::write_json(in).dump(),
            R"({"projectId":"p","threadId":"t","launchId":"L","prompt":"x","provider":"cloud",)"
            R"("ratio":null,"visualProfile":null,"referenceAssetIds":["a","b"],)"
            R"("referenceNodeIds":[null,"n"],"parentNodeId":null,"parentAssetId":null})");
  // Only the outer keys are camelCase; the profile inside keeps snake_case. The ratio, the node
  // list and both parent keys are left out and must read as unset without an error.
  auto back = json::read_json<ProjectAgentLaunchInput>(nlohmann::json::parse(
      R"({"projectId":"p","threadId":"t","launchId":"L","prompt":"x","provider":"cloud",)"
      R"("visualProfile":{"profile_id":"v","version":2,"hash":"h"},"referenceAssetIds":["a"]})"));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->reference_node_ids.empty());
  EXPECT_EQ(back->visual_profile->version, 2);
}

}  // namespace
}  // namespace qv::core::canvas
