/*
 * Checks the geometry that places generation cards: card heights, positions derived from a
 * workflow document, free-slot searches among canvas cards and workflow boxes, and the flow of
 * reference cards. The first tests use plain numbers and JSON; the CanvasPlacement tests work on
 * rows of a test library, reading the extent first and passing it to choose_prompt_placement under
 * the same lock. The last test counts SQLite steps to show that finding the continuation node does
 * not depend on the size of the thread.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/test_library.h"
#include "core/canvas/card_layout.h"
#include "core/canvas/generation_placement.h"

namespace qv::core::canvas {
namespace {

// The height is 190 * (h / w), held between 112 and 242, plus 30. For 1000x3000 the product is
// 570, so 242 + 30 is expected. A missing side or a zero width gives 190 * 0.78 + 30 instead, so
// there is no division by zero.
TEST(CardHeight, FollowsTheAssetShape) {
  struct Case {
    std::optional<std::uint32_t> w, h;
    double height;
  };
  const Case cases[] = {
      {1000, 3000, 242 + 30},
      {1000, 100, 112 + 30},
      {1024, 1024, 190 + 30},
      {1920, 1080, 112 + 30},  // 106.875 clamps to 112
      {1000, 2000, 242 + 30},
      {1000, 500, 112 + 30},  // 95 clamps to 112
      {0, 500, 148.20000000000002 + 30},
      {std::nullopt, 500, 148.20000000000002 + 30},
      {500, std::nullopt, 148.20000000000002 + 30},
  };
  for (const auto& c : cases) {
    // Compared as exact doubles, so a change in the order of the arithmetic fails here even when
    // the result looks the same on screen.
    EXPECT_EQ(asset_card_height(c.w, c.h), c.height) << c.w.value_or(0) << "x" << c.h.value_or(0);
  }
  EXPECT_EQ(190 * 0.78, 148.20000000000002);
  // The quotient comes first: 190 * 1.1 is 209.00000000000003, not 209.
  EXPECT_EQ(asset_card_height(1000, 1100), 209.00000000000003 + 30);
}

TEST(WorkflowPlacement, SessionAndConsumer) {
  auto doc = nlohmann::json::parse(R"({"nodes":[
      {"id":"w","x":100,"y":50,"sessionNodeIds":["other","gen-prompt:j:t:0"]},
      {"id":"q","x":1000,"inputs":{"image":[{"nodeId":"w","portId":"mask"},
                                             {"nodeId":"w","portId":"image"}]}}]})");
  // The node pointers refer into doc, which is why the later edits of x are seen through them.
  // Only values inside the array may change: adding or removing nodes could leave session and
  // consumer dangling.
  const auto* nodes = workflow_nodes(doc);
  const auto* session = find_workflow_session_node(nodes, "gen-prompt:j:t:0");
  ASSERT_NE(session, nullptr);
  // q also takes the mask port of w, listed first; that link does not count, and the search must
  // go on to the image link.
  const auto* consumer = find_workflow_image_consumer(session, nodes);
  ASSERT_NE(consumer, nullptr);
  // (100 + 320 + 1000 - 300) / 2 = 560, which centres a card 300 wide in the gap between the right
  // edge of a 320 wide session node and the consumer.
  EXPECT_EQ(place_between_session_and_consumer(session, *consumer), 560.0);
  EXPECT_EQ(read_session_node_y(session), 50.0);

  // 819 < 100 + 720: too close; the card goes 420 right of the session node.
  doc["nodes"][1]["x"] = 819;
  EXPECT_EQ(find_workflow_image_consumer(session, nodes), nullptr);
  EXPECT_EQ(place_right_of_session(std::nullopt, session), 520.0);
  // Exactly 100 + 720, so the limit itself is still far enough.
  doc["nodes"][1]["x"] = 820;
  EXPECT_NE(find_workflow_image_consumer(session, nodes), nullptr);

  // Ids compare by JSON type: 7 and 7.0 differ.
  auto typed = nlohmann::json::parse(R"({"nodes":[{"id":7,"sessionNodeIds":["p"]},
      {"x":900,"inputs":{"image":[{"nodeId":7.0,"portId":"image"}]}},
      {"x":950,"inputs":{"image":[{"nodeId":7,"portId":"image"}]}}]})");
  const auto* s2 = find_workflow_session_node(workflow_nodes(typed), "p");
  // nlohmann's == treats 7 and 7.0 as equal, so the lookup has to compare the types too. The node
  // at 900 would be returned if it did not.
  const auto* q2 = find_workflow_image_consumer(s2, workflow_nodes(typed));
  ASSERT_NE(q2, nullptr);
  EXPECT_EQ((*q2)["x"], 950);
  // Without a numeric x the session node counts as 0: (0 + 320 + 950 - 300) / 2.
  EXPECT_EQ(place_between_session_and_consumer(s2, *q2), 485.0);
  // Unlike the midpoint above, this placement does not fall back to 0: without a numeric x there
  // is no position at all.
  EXPECT_EQ(place_right_of_session(std::nullopt, s2), std::nullopt);

  // Malformed documents give no session node rather than an error: nodes that is an object, nodes
  // that is absent, a root that is an array, and numeric session ids, which do not match the
  // string "1".
  for (const char* text : {R"({"nodes":{}})", R"({"other":[]})", R"([1,2])",
                           R"({"nodes":[{"sessionNodeIds":[1,2]}]})"}) {
    auto d = nlohmann::json::parse(text);
    EXPECT_EQ(find_workflow_session_node(workflow_nodes(d), "1"), nullptr) << text;
  }
}

TEST(WorkflowPlacement, SlotAgainstWorkflowBoxes) {
  auto nodes = nlohmann::json::parse(R"([{"x":0,"y":0},"not an object"])");
  // The non-object counts as a box at (0, 0) too.
  EXPECT_TRUE(workflow_slot_occupied(&nodes, 0, 0));
  // Touching is free, overlapping is not. With a box at x = 0, a slot is clear from 344
  // rightwards, while 343.9 still collides; on the left, a slot at -300 ends exactly where the box
  // starts.
  EXPECT_FALSE(workflow_slot_occupied(&nodes, 344, 0));
  EXPECT_TRUE(workflow_slot_occupied(&nodes, 343.9, 0));
  EXPECT_FALSE(workflow_slot_occupied(&nodes, 0, 400));
  EXPECT_FALSE(workflow_slot_occupied(&nodes, -300, 0));
  // No workflow nodes means nothing can block the slot.
  EXPECT_FALSE(workflow_slot_occupied(nullptr, 0, 0));
}

class CanvasPlacement : public ::testing::Test {
 protected:
  // t2 exists so that a prompt card can sit in the same project but in another thread.
  void SetUp() override {
    lib.add_project("p1");
    lib.exec(
        "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
        "('t1','p1','t','direct',1,1),('t2','p1','t','direct',1,1);");
  }
  void card(const std::string& id, double x, double y, double w, double h,
            const std::string& extra = "") {
    auto conn = lib.db().lock();
    auto r = conn.execute(
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
        "created_at,updated_at) VALUES (?1,'p1','t1','note','{\"schema_version\":1,\"text\":\"\"}',"
        "?2,?3,?4,?5,1,1)",
        id, x, y, w, h);
    ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
    if (!extra.empty()) {
      ASSERT_TRUE(conn.execute_batch(extra).has_value());
    }
  }
  // "prompt" is the card being placed; the query leaves it out of the cards that can block.
  bool slot(double x, double y) {
    auto conn = lib.db().lock();
    return canvas_slot_occupied(conn, "p1", "prompt", x, y).value();
  }
  test::TestLibrary lib;
};

// The slot is 300 by 220 and grows by 24 only to the left and upwards. For a card spanning 0 to
// 100, x = 124 is the first free place on its right (124 - 24 = 100), while on its left a slot may
// end flush with it.
TEST_F(CanvasPlacement, SlotMarginOnlyOnLeftAndTop) {
  card("n", 0, 0, 100, 100);
  EXPECT_FALSE(slot(124, 0));   // right side exactly at x - 24
  EXPECT_TRUE(slot(123.9, 0));  // 23.9 left of the slot: intrudes
  EXPECT_FALSE(slot(-300, 0));  // card starts at x + 300
  EXPECT_TRUE(slot(-299.9, 0));
  EXPECT_FALSE(slot(0, 124));
  // -220 + 220 = 0: the bottom edge of the slot just meets the card, and no margin is added there.
  EXPECT_FALSE(slot(0, -220));
  card("prompt", 500, 500, 10, 10);  // the prompt card never blocks its own slot
  EXPECT_FALSE(slot(500, 500));
}

TEST_F(CanvasPlacement, DefaultAnchorAndSessionPositions) {
  // The extent is read anew on each call, so cards added between calls move the default position.
  auto place = [&](const nlohmann::json* nodes, std::optional<std::string> anchor) {
    auto conn = lib.db().lock();
    auto extent = read_canvas_extent(conn, "p1").value();
    return choose_prompt_placement(conn, "p1", "t1", "prompt", extent, nodes, anchor).value();
  };
  auto p = place(nullptr, std::nullopt);
  EXPECT_EQ(p.x, 72);
  EXPECT_EQ(p.y, 88);
  EXPECT_FALSE(p.position_locked);
  EXPECT_TRUE(p.free_placement);

  card("wide", 900, 0, 100, 10);
  p = place(nullptr, std::nullopt);
  // Right edge of the widest reach plus the gap: 900 + 100 + 72. The prompt cards added below end
  // at 271 at most, so this default stays 1072.
  EXPECT_EQ(p.x, 1072);

  // Anchors: only a visible prompt card of this project and thread counts.
  auto conn_exec = [&](const std::string& sql) { lib.exec(sql); };
  conn_exec(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
      "hidden_at,created_at,updated_at) VALUES "
      "('a-ok','p1','t1','prompt','{\"schema_version\":1,\"text\":\"x\"}',11,22,260,148,NULL,1,1),"
      "('a-hidden','p1','t1','prompt','{\"schema_version\":1,\"text\":\"x\"}',1,2,260,148,5,1,1),"
      "('a-thread','p1','t2','prompt','{\"schema_version\":1,\"text\":\"x\"}',1,2,260,148,NULL,1,"
      "1);");
  // One reason each: hidden, other thread, a note instead of a prompt, no such card. All fall back
  // to the default without an error and without locking the position.
  for (const char* ignored : {"a-hidden", "a-thread", "wide", "missing"}) {
    p = place(nullptr, std::string(ignored));
    EXPECT_EQ(p.x, 1072) << ignored;
    EXPECT_FALSE(p.position_locked) << ignored;
  }
  p = place(nullptr, std::string("a-ok"));
  EXPECT_EQ(p.x, 11);
  EXPECT_EQ(p.y, 22);
  EXPECT_TRUE(p.position_locked);
  EXPECT_FALSE(p.free_placement);

  // Under a session node the slot search steps down by 420 past cards and workflow boxes.
  auto doc = nlohmann::json::parse(
      R"({"nodes":[{"id":"w","x":2000,"y":0,"sessionNodeIds":["prompt"]},
                   {"id":"v","x":2420,"y":420}]})");
  card("blocker", 2420, 0, 100, 100);
  // The search starts at x = 2000 + 420, y = 0. The blocker covers y = 0 and box v covers y = 420,
  // so the third try, 840, is taken.
  p = place(workflow_nodes(doc), std::nullopt);
  EXPECT_EQ(p.x, 2420);
  EXPECT_EQ(p.y, 840);
  EXPECT_TRUE(p.position_locked);
}

TEST_F(CanvasPlacement, SlotSearchAtHugeCoordinatesFallsBackToTheDefault) {
  // At 1e20, y + 420 == y: a search that only steps down by 420 would spin forever under the
  // database lock.
  card("blocker", 0, 1e20 - 65536, 500, 1e5);
  auto doc =
      nlohmann::json::parse(R"({"nodes":[{"id":"w","x":0,"y":1e20,"sessionNodeIds":["prompt"]}]})");
  auto conn = lib.db().lock();
  auto extent = read_canvas_extent(conn, "p1").value();
  // Doubles near 1e20 are 16384 apart, so adding 420 rounds back to the same y. The blocker spans
  // that y and the slot's x of 420, which means no step can ever leave it; the search has to
  // notice this and give up.
  auto p = choose_prompt_placement(conn, "p1", "t1", "prompt", extent, workflow_nodes(doc),
                                   std::nullopt);
  ASSERT_TRUE(p.has_value());
  // The default again: the blocker's right edge, 500, plus 72.
  EXPECT_EQ(p->x, 500 + 72);
  EXPECT_EQ(p->y, 88);
}

TEST_F(CanvasPlacement, ReferenceCardsFlowInRowsOfThree) {
  lib.exec(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
      "created_at,updated_at) VALUES "
      "('prompt','p1','t1','prompt','{\"schema_version\":1,\"text\":\"x\"}',400,88,260,148,1,1);");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back("r" + std::to_string(i));
    card(ids.back(), 0, 0, 190, 178.2);
  }
  auto position = [&](const std::string& id) {
    auto conn = lib.db().lock();
    return conn
        .query_row(
            "SELECT x,y FROM canvas_nodes WHERE id=?1",
            [](const db::Statement& s) {
              return std::pair{s.get_double(0), s.get_double(1)};
            },
            id)
        .value();
  };
  {
    // The braces end the lock before position() takes it again for each card.
    auto conn = lib.db().lock();
    ASSERT_TRUE(place_new_reference_cards(conn, "p1", "prompt", ids, true).has_value());
  }
  // No Agent card: base point (400 + 332, 88 - 18 + 184), first row 40 below.
  EXPECT_EQ(position("r0"), (std::pair{732.0, 294.0}));
  // Columns are 230 apart, the card width of 190 plus a gap of 40. The fourth card starts a new
  // row below the first one's height: 294 + 178.2 + 40.
  EXPECT_EQ(position("r1"), (std::pair{962.0, 294.0}));
  EXPECT_EQ(position("r2"), (std::pair{1192.0, 294.0}));
  EXPECT_EQ(position("r3"), (std::pair{732.0, 294.0 + 178.2 + 40}));

  // Generation mode: below the prompt card; an occupied cell pushes the card one column on.
  card("blocker", 400, 276, 100, 100);
  {
    auto conn = lib.db().lock();
    ASSERT_TRUE(place_new_reference_cards(conn, "p1", "prompt", {"r0", "r1"}, false).has_value());
  }
  // The first cell would be (400, 88 + 148 + 40 = 276), where the blocker sits, so r0 moves to 630
  // and r1 on to 860.
  EXPECT_EQ(position("r0"), (std::pair{630.0, 276.0}));
  EXPECT_EQ(position("r1"), (std::pair{860.0, 276.0}));
}

TEST_F(CanvasPlacement, NewPromptStacksBesideItsSources) {
  lib.exec(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
      "created_at,updated_at) VALUES "
      "('prompt','p1','t1','prompt','{\"schema_version\":1,\"text\":\"x\"}',0,0,260,148,1,1);");
  card("src", 100, 300, 190, 100);
  // card() can only write notes, so the row is turned into a reference asset here; the input edge
  // then makes it a source of the prompt.
  lib.exec(
      "UPDATE canvas_nodes SET kind='asset', role='reference', thread_id=NULL, "
      "payload_json='{\"schema_version\":1,\"snapshot\":{\"name\":\"a\",\"width\":null,"
      "\"height\":null},\"execution\":null}' WHERE id='src';"
      "INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,"
      "created_at) VALUES ('e','p1','t1','src','prompt','input',0,1);");
  auto conn = lib.db().lock();
  ASSERT_TRUE(stack_prompt_beside_sources(conn, "p1", "prompt", {}).has_value());
  auto pos = conn.query_row("SELECT x,y FROM canvas_nodes WHERE id='prompt'",
                            [](const db::Statement& s) {
                              return std::pair{s.get_double(0), s.get_double(1)};
                            })
                 .value();
  // The prompt goes to the right of its source and level with its top: x = 100 + 190 + 72, y =
  // 300.
  EXPECT_EQ(pos, (std::pair{362.0, 300.0}));
}

// The card a turn continues from: found among the picture's own cards, so the lookup costs the
// same however many cards a back-fill has drawn into the thread after it (counted in the
// engine's steps, not in time).
TEST(ContinuationNode, LookupDoesNotGrowWithTheThread) {
  test::TestLibrary lib;
  lib.add_project("p1");
  lib.add_thread("p1", "t1");
  lib.add_asset_row({.id = "pic"});
  lib.add_asset_row({.id = "other"});
  // Shared by all calls of cards(), so ids stay unique and created_at keeps rising: c0 is the
  // hidden picture card, c1 the visible one.
  int next = 0;
  auto cards = [&](const std::string& asset, int n, bool hidden) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i, ++next) {
      sql +=
          "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,"
          "x,y,width,height,hidden_at,created_at,updated_at) VALUES ('c" +
          std::to_string(next) + "','p1','t1','asset','" + asset + "','output','{}',0,0,1,1," +
          (hidden ? "5" : "NULL") + "," + std::to_string(next) + ",1);";
    }
    lib.exec(sql + "COMMIT;");
  };
  auto steps = [&] {
    auto conn = lib.db().lock();
    long counted = 0;
    // With an interval of 1 SQLite calls back for about every virtual machine instruction. The
    // callback must return 0, since any other value interrupts the query.
    sqlite3_progress_handler(
        conn.raw(), 1,
        [](void* n) {
          ++*static_cast<long*>(n);
          return 0;
        },
        &counted);
    auto found = find_continuation_node(conn, "p1", "t1", "pic");
    // The handler holds the address of a local variable, so it has to be removed before this
    // lambda returns.
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
    EXPECT_TRUE(found.has_value() && found->value_or("") == "c1");
    return counted;
  };
  cards("pic", 1, true);
  cards("pic", 1, false);
  cards("other", 10, false);
  steps();  // the statement prepared once
  const long small = steps();
  cards("other", 5000, false);
  // Newer cards of the same picture, but hidden: the lookup must pass over them and still answer
  // c1.
  cards("pic", 2, true);
  const long large = steps();
  // The allowance covers the two hidden cards of the same picture; visiting the 5000 other cards
  // would exceed it by far.
  EXPECT_LT(large, 2 * small + 50) << small;
}

}  // namespace
}  // namespace qv::core::canvas
