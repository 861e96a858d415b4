// Edge commands on a real library: the check order, the rules, replays and the schema's cycle
// refusal.
#include "core/canvas/edge_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "canvas_test_values.h"
#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

using test_values::kNow;

// Runs create_canvas_edge and delete_canvas_edge against a seeded library and compares the
// formatted error text, the stored rows and the canvas stamp. Cards are inserted with plain SQL,
// while edges go through the commands, so a refusal comes from the command or from the schema
// beneath it. A "project canvas:" or "not found:" message is the command's answer, and a "db:"
// message is the database's. GoogleTest builds a new fixture for each test, so edge ids can be
// reused between tests but mean a replay within one.
class EdgeCommandsTest : public ::testing::Test {
 protected:
  // The project "bare" has no canvas row, which lets a test reach the "not found: project canvas"
  // refusal while the project itself exists.
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_project({.id = "bare", .with_canvas = false});
    c.add_thread("p1", "ta");
    c.add_thread("p1", "tb");
    c.add_thread("p2", "t2");
    c.add_asset_row({.id = "a1"});
    // Thread A: a prompt producing an output; thread B: a prompt and an agent group with an
    // intermediate result; a reference without a thread; a note; a prompt of project 2.
    node("pa", "p1", "ta", "prompt");
    node("out-a", "p1", "ta", "asset", "output");
    node("pb", "p1", "tb", "prompt");
    node("gb", "p1", "tb", "agent_group");
    node("mid-b", "p1", "tb", "asset", "intermediate");
    node("ref", "p1", std::nullopt, "asset", "reference");
    node("note", "p1", std::nullopt, "note");
    node("p2-prompt", "p2", "t2", "prompt");
  }
  // The connection lock lives until this helper returns, so the command under test can take the
  // database afterwards. The helper returns void because ASSERT_TRUE needs that, and a failed
  // insert leaves the helper without stopping the calling test.
  void node(const std::string& id, const std::string& project, std::optional<std::string> thread,
            const std::string& kind, std::optional<std::string> role = std::nullopt) {
    auto conn = c.db().lock();
    auto r = conn.execute(
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
        "width,height,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,'{}',0,0,10,10,1,1)",
        id, project, thread, kind,
        kind == "asset" ? std::optional<std::string>("a1") : std::nullopt, role);
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  // The project is fixed to p1 and the ordinal to 0. A test that stores several edges must pass
  // its own ids, because a second edge with the default e1 would count as a replay of the first.
  static NewCanvasEdge edge(std::string from, std::string to, CanvasEdgeKind kind,
                            std::string thread = "tb", std::string id = "e1") {
    return NewCanvasEdge{std::move(id), "p1", std::move(thread), std::move(from), std::move(to),
                         kind,          0};
  }
  // A success is not undone: an edge that answers "ok" stays stored and affects later calls in the
  // same test.
  std::string error_of(const NewCanvasEdge& e) {
    auto r = create_canvas_edge(c.db(), e, kNow);
    return r ? std::string("ok") : format_app_error(r.error());
  }
  // Serves as the touch detector: it reads 100 while no command has changed the canvas and the
  // command's own time after one has.
  std::int64_t canvas_time() {
    return c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'");
  }
  test::TestLibrary c;
};

TEST_F(EdgeCommandsTest, RefusalsInCheckOrder) {
  using K = CanvasEdgeKind;
  // Takes the edge by value, so each case changes its own copy and base stays as it was.
  auto with = [](NewCanvasEdge e, auto change) {
    change(e);
    return e;
  };
  const auto base = edge("pb", "mid-b", K::kAgentStep);
  // Some rows break two rules at once to pin the order. With "ghost" as source in project "bare",
  // both the canvas and the node are missing, and the expected text names the canvas, so the
  // canvas is looked up first.
  struct Case {
    std::string name;
    NewCanvasEdge e;
    std::string error;
  } cases[] = {
      {"blank id", with(base, [](auto& e) { e.id = " "; }),
       "project canvas: edge id must not be empty"},
      {"blank project", with(base, [](auto& e) { e.project_id = ""; }),
       "project canvas: project id must not be empty"},
      {"blank thread", with(base, [](auto& e) { e.thread_id = "\t"; }),
       "project canvas: thread id must not be empty"},
      {"negative ordinal before the canvas",
       with(base,
            [](auto& e) {
              // Both the ordinal and the project would be refused here. The ordinal message wins,
              // so the plain value checks come before the canvas lookup.
              e.ordinal = -1;
              e.project_id = "bare";
            }),
       "project canvas: invalid edge ordinal or endpoints"},
      {"self edge", edge("pb", "pb", K::kInput),
       "project canvas: invalid edge ordinal or endpoints"},
      {"no canvas row before the nodes",
       with(edge("ghost", "pb", K::kInput), [](auto& e) { e.project_id = "bare"; }),
       "not found: project canvas bare"},
      {"missing source", edge("ghost", "pb", K::kInput), "not found: canvas node ghost"},
      {"missing target", edge("pb", "ghost", K::kInput), "not found: canvas node ghost"},
      {"other project", edge("p2-prompt", "gb", K::kInput),
       "project canvas: edge crosses projects"},
      {"prompt of thread A into B", edge("pa", "gb", K::kInput),
       "project canvas: edge crosses creative threads"},
      {"target in another thread", edge("ref", "pa", K::kInput),
       "project canvas: edge crosses creative threads"},
      {"produced to an intermediate", edge("gb", "mid-b", K::kProduced),
       "project canvas: invalid edge endpoints"},
      {"into a note", edge("ref", "note", K::kInput), "project canvas: invalid edge endpoints"},
      {"from a note", edge("note", "pb", K::kInput), "project canvas: invalid edge endpoints"},
      {"continued from a reference", edge("ref", "pb", K::kContinued),
       "project canvas: invalid edge endpoints"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each failing row by name. The rows
  // can share the id e1 because none of them is stored.
  for (const auto& k : cases) EXPECT_EQ(error_of(k.e), k.error) << k.name;
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_edges"), 0);
  // 100 is the untouched stamp, so a refused create must not mark the canvas as changed.
  EXPECT_EQ(canvas_time(), 100);
}

// The edges build on each other: x4 has to be stored before x5 for the cycle refusal below to
// occur.
TEST_F(EdgeCommandsTest, RulesThatLetEdgesThrough) {
  using K = CanvasEdgeKind;
  // An asset of thread A may feed a prompt of thread B; so may a reference without a thread.
  EXPECT_EQ(error_of(edge("out-a", "pb", K::kInput, "tb", "x1")), "ok");
  EXPECT_EQ(error_of(edge("ref", "pb", K::kInput, "tb", "x2")), "ok");
  EXPECT_EQ(error_of(edge("gb", "mid-b", K::kAgentStep, "tb", "x3")), "ok");
  EXPECT_EQ(error_of(edge("out-a", "pa", K::kRetry, "ta", "x4")), "ok");
  // Hidden cards can be joined.
  c.exec("UPDATE canvas_nodes SET hidden_at=5 WHERE id IN ('pa','out-a')");
  // x4 already runs from out-a to pa, so pa to out-a would close a loop. Getting as far as the
  // schema's refusal shows that the command's own checks accepted two hidden cards.
  EXPECT_EQ(error_of(edge("pa", "out-a", K::kProduced, "ta", "x5")),
            "db: canvas edge would create a cycle");
  // Same ends, thread and ordinal as x4 but another kind, and it is accepted. Two edges may
  // therefore join the same cards when their kinds differ.
  EXPECT_EQ(error_of(edge("out-a", "pa", K::kBranch, "ta", "x6")), "ok");
}

// Sending an edge again with the same id and content succeeds and adds no row, while the same id
// with other content is refused.
TEST_F(EdgeCommandsTest, ReplayKeepsTheFirstCreatedAtAndStillTouches) {
  const auto e = edge("ref", "pb", CanvasEdgeKind::kInput);
  auto first = create_canvas_edge(c.db(), e, kNow).value();
  EXPECT_EQ(first.created_at, kNow);
  // The second call passes a time seven seconds later. The returned edge still carries the stored
  // creation time, yet the canvas stamp moves to the later one.
  auto again = create_canvas_edge(c.db(), e, kNow + 7).value();
  EXPECT_EQ(again.created_at, kNow);
  EXPECT_EQ(canvas_time(), kNow + 7);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_edges"), 1);

  // Each change alone passes the endpoint and thread rules, so only the replay refuses it.
  const std::vector<std::function<void(NewCanvasEdge&)>> changes = {
      [](NewCanvasEdge& x) { x.ordinal = 1; },
      [](NewCanvasEdge& x) { x.to_node_id = "gb"; },
      [](NewCanvasEdge& x) { x.from_node_id = "out-a"; },
      [](NewCanvasEdge& x) {
        // Thread and target have to change together: pb lies in tb, so moving only the thread to
        // ta would trip the thread rule before the replay comparison could be seen.
        x.thread_id = "ta";
        x.to_node_id = "pa";
      },
  };
  for (const auto& change : changes) {
    // Starts again from the original edge each time, so the changes do not pile up.
    auto other = e;
    change(other);
    auto r = create_canvas_edge(c.db(), other, kNow + 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()),
              "project canvas: stable edge id e1 replayed with different content");
  }
  // The refused replays ran at kNow + 9, so a stamp still at kNow + 7 shows that they did not
  // touch the canvas.
  EXPECT_EQ(canvas_time(), kNow + 7);
  EXPECT_EQ(c.count("SELECT ordinal FROM canvas_edges WHERE id='e1'"), 0);
  EXPECT_EQ(c.text("SELECT to_node_id FROM canvas_edges WHERE id='e1'"), "pb");
}

TEST_F(EdgeCommandsTest, TheSameOrdinalTwiceAndTheCycleAreTheSchemasRefusals) {
  ASSERT_EQ(error_of(edge("gb", "mid-b", CanvasEdgeKind::kAgentStep, "tb", "s1")), "ok");
  // s2 repeats s1 in all but its id, so it is not a replay and the database refuses it. Only the
  // prefix is compared because the rest of the text is the database's own.
  EXPECT_TRUE(
      error_of(edge("gb", "mid-b", CanvasEdgeKind::kAgentStep, "tb", "s2")).starts_with("db: "));
  // A chain q1 -> o1 -> q2 -> o2 that a retry back to q1 would close.
  node("q1", "p1", "ta", "prompt");
  node("o1", "p1", "ta", "asset", "output");
  ASSERT_EQ(error_of(edge("q1", "o1", CanvasEdgeKind::kProduced, "ta", "d1")), "ok");
  node("q2", "p1", "ta", "prompt");
  ASSERT_EQ(error_of(edge("o1", "q2", CanvasEdgeKind::kContinued, "ta", "d2")), "ok");
  node("o2", "p1", "ta", "asset", "output");
  ASSERT_EQ(error_of(edge("q2", "o2", CanvasEdgeKind::kProduced, "ta", "d3")), "ok");
  // Following d1, d2 and d3 leads from q1 to o2, so an edge from o2 to q1 would close the loop.
  // The chain mixes produced, continued and retry edges, so the cycle search must cross edge kinds
  // and look further than one step.
  EXPECT_EQ(error_of(edge("o2", "q1", CanvasEdgeKind::kRetry, "ta", "d4")),
            "db: canvas edge would create a cycle");
}

TEST_F(EdgeCommandsTest, DeleteAnswersWhetherARowWentAndTouchesOnlyThen) {
  ASSERT_EQ(error_of(edge("ref", "pb", CanvasEdgeKind::kInput)), "ok");
  // Creating the edge already set the stamp to kNow, the same time the delete below uses. Without
  // this reset, a delete that touched nothing would look the same as one that did.
  c.exec("UPDATE project_canvases SET updated_at=1; UPDATE projects SET updated_at=1");
  // An unknown id is a successful call whose value is false, not an error, and it leaves the stamp
  // at 1.
  EXPECT_EQ(delete_canvas_edge(c.db(), "ghost", kNow).value(), false);
  EXPECT_EQ(canvas_time(), 1);
  EXPECT_EQ(delete_canvas_edge(c.db(), "e1", kNow).value(), true);
  EXPECT_EQ(canvas_time(), kNow);
  // The repeat comes one second later, so a stamp still at kNow shows that the second delete did
  // not touch the canvas.
  EXPECT_EQ(delete_canvas_edge(c.db(), "e1", kNow + 1).value(), false);
  EXPECT_EQ(canvas_time(), kNow);
}

}  // namespace
}  // namespace qv::core::canvas
