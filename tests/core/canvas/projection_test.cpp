// Stable projection writes: node identity replay keeps the user's geometry, edge content replay
// writes nothing, and the two edge rules agree with the database trigger.
#include "core/canvas/projection.h"

#include <gtest/gtest.h>

#include "canvas_test_values.h"
#include "common/test_library.h"
#include "core/canvas/nodes.h"

namespace qv::core::canvas {
namespace {

using K = CanvasNodeKind;
using R = CanvasNodeRole;
using E = CanvasEdgeKind;

using test_values::kNow;

// Builds a node whose payload holds the fields its kind is given here, so that a test can fail on
// the rule it targets and not on the payload. Kinds other than asset, note and agent group, such
// as prompt, fall through to the last payload with text "t". An empty role or thread is passed on
// as no value.
NewCanvasNode node(std::string id, K kind, std::optional<R> role, std::optional<std::string> thread,
                   std::string project = "p1") {
  NewCanvasNode n;
  n.id = std::move(id);
  n.project_id = std::move(project);
  n.thread_id = std::move(thread);
  n.kind = kind;
  n.role = role;
  n.payload_json = kind == K::kAsset  ? R"({"schema_version":1,"snapshot":{"name":"n"}})"
                   : kind == K::kNote ? R"({"schema_version":1,"text":""})"
                   : kind == K::kAgentGroup
                       ? R"({"schema_version":1,"run_id":"r","skill_id":"s","status":"x"})"
                       : R"({"schema_version":1,"text":"t"})";
  n.x = 0;
  n.y = 0;
  n.width = 100;
  n.height = 100;
  return n;
}

// The project is fixed to p1, so an edge that touches a node of p2 still claims p1. Case e10 below
// relies on this. The edge carries no time; the caller hands that to the upsert separately.
NewCanvasEdge edge(std::string id, E kind, std::string from, std::string to,
                   std::string thread = "t1", std::int64_t ordinal = 0) {
  return NewCanvasEdge{std::move(id), "p1",   std::move(thread), std::move(from), std::move(to),
                       kind,          ordinal};
}

// Gives p1 two threads and p2 one, which is enough to tell a wrong thread from a wrong project.
// Both helpers take the connection for a single call and give it back on return, so a test can run
// its own SQL through the library between two writes.
class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_thread("p1", "t1");
    c.add_thread("p1", "t2");
    c.add_thread("p2", "x1");
  }
  Result<CanvasNode> upsert(const NewCanvasNode& n, std::int64_t now = kNow) {
    auto conn = c.db().lock();
    return upsert_projection_node(conn, n, now);
  }
  // Flattens success and failure into one string, so that a table of cases can state either
  // outcome in the same column.
  std::string put(const NewCanvasEdge& e) {
    auto conn = c.db().lock();
    auto r = upsert_projection_edge(conn, e, kNow);
    return r ? "ok" : format_app_error(r.error());
  }
  test::TestLibrary c;
};

// The separator is a plain colon and colons inside a part are not escaped. Different part lists
// can therefore give one id: ("p", "x:y", "z", "0") and ("p", "x", "y:z", "0") both become
// "p:x:y:z:0". Callers have to choose parts that cannot collide in this way.
TEST(StableProjectionId, JoinsPartsAsTheyAre) {
  EXPECT_EQ(stable_projection_id("gen-prompt", "j7", "t2", "0"), "gen-prompt:j7:t2:0");
  EXPECT_EQ(stable_projection_id("p", "x:y", "z", "0"), stable_projection_id("p", "x", "y:z", "0"));
}

TEST_F(ProjectionTest, RequireActiveThread) {
  c.exec("UPDATE creative_threads SET archived_at=1 WHERE id='t2'");
  auto conn = c.db().lock();
  EXPECT_TRUE(require_active_thread(conn, "p1", "t1"));
  // The three pairs fail for different reasons: t2 is archived, t1 belongs to p1 and not to p2,
  // and "none" has no row. All get the same not found message, so a caller cannot tell these cases
  // apart.
  for (auto [project, thread] : {std::pair{"p1", "t2"}, {"p2", "t1"}, {"p1", "none"}}) {
    auto r = require_active_thread(conn, project, thread);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()), std::string("not found: active creative thread ") +
                                               thread + " in project " + project);
  }
}

TEST_F(ProjectionTest, NodeReplayReplacesPayloadAndKeepsUserLayout) {
  auto n = node("gen-prompt:j:t:0", K::kPrompt, std::nullopt, "t1");
  auto first = upsert(n, kNow);
  ASSERT_TRUE(first) << format_app_error(first.error());
  // Plays the part of the user moving, resizing, locking and hiding the card. The statement needs
  // no WHERE because the table holds a single row at this point.
  c.exec("UPDATE canvas_nodes SET x=500,y=600,width=50,position_locked=1,hidden_at=9");

  // The replay brings a new payload together with a different x and z_index. The payload must win,
  // while x stays at the user's 500 and z_index at the 0 of the first write, not 77.
  n.payload_json = R"({"schema_version":1,"text":"t","status":"done"})";
  n.x = 1;
  n.z_index = 77;
  auto again = upsert(n, kNow + 10);
  ASSERT_TRUE(again) << format_app_error(again.error());
  EXPECT_EQ(again->payload_json, n.payload_json);
  EXPECT_EQ(again->x, 500.0);
  EXPECT_EQ(again->width, 50.0);
  EXPECT_EQ(again->z_index, 0);
  EXPECT_TRUE(again->position_locked);
  EXPECT_EQ(again->hidden_at, 9);
  // A replay keeps the creation time of the first write and moves updated_at to its own time, here
  // kNow + 10.
  EXPECT_EQ(again->created_at, kNow);
  EXPECT_EQ(again->updated_at, kNow + 10);

  const std::string identity =
      "project canvas: stable projection node id gen-prompt:j:t:0 replayed with different identity";
  // Project and thread are part of a node's identity. The p2 variant uses x1, a real thread of
  // that project, so the refusal comes from the changed identity and not from a missing thread.
  auto other_thread = n;
  other_thread.thread_id = "t2";
  auto other_project = n;
  other_project.project_id = "p2";
  other_project.thread_id = "x1";
  for (const auto& bad : {other_thread, other_project}) {
    auto r = upsert(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()), identity);
  }
  // The payload is checked on a replay as well, and a refused one must leave the stored payload as
  // it was. The check below reads the table without a WHERE, so it has to come before the second
  // node is added.
  auto invalid = n;
  invalid.payload_json = R"({"schema_version":1})";
  auto r = upsert(invalid);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()),
            "project canvas: invalid creative JSON: missing field `text`");
  EXPECT_EQ(c.text("SELECT payload_json FROM canvas_nodes"), n.payload_json);

  auto asset = node("out", K::kAsset, R::kOutput, "t1");
  ASSERT_TRUE(upsert(asset));
  // The role belongs to the identity too: an output asset cannot become a final one under the same
  // id.
  asset.role = R::kFinal;
  EXPECT_FALSE(upsert(asset));
}

// Stores the nodes first, because an edge write looks up both endpoints by id and names the one it
// cannot find, as e11 shows for the source and e12 for the target.
TEST_F(ProjectionTest, EdgeReplayAndRules) {
  ASSERT_TRUE(upsert(node("prompt", K::kPrompt, std::nullopt, "t1")));
  ASSERT_TRUE(upsert(node("prompt2", K::kPrompt, std::nullopt, "t2")));
  ASSERT_TRUE(upsert(node("ref_t2", K::kAsset, R::kReference, "t2")));
  ASSERT_TRUE(upsert(node("ref_free", K::kAsset, R::kReference, std::nullopt)));
  ASSERT_TRUE(upsert(node("out", K::kAsset, R::kOutput, "t1")));
  ASSERT_TRUE(upsert(node("fin", K::kAsset, R::kFinal, "t1")));
  ASSERT_TRUE(upsert(node("mid", K::kAsset, R::kIntermediate, "t1")));
  ASSERT_TRUE(upsert(node("agent", K::kAgentGroup, std::nullopt, "t1")));
  ASSERT_TRUE(upsert(node("note", K::kNote, std::nullopt, std::nullopt)));
  ASSERT_TRUE(upsert(node("other", K::kPrompt, std::nullopt, "x1", "p2")));

  const std::string invalid = "project canvas: invalid project/thread projection edge";
  // The rows run in order against one database, and the later ones depend on the earlier. The
  // first e4 stores prompt -> fin, which is what makes e13 a cycle. The second e4 is an equal
  // replay and succeeds, while the third differs only in its ordinal, 1 instead of 0, and is
  // refused.
  const std::pair<NewCanvasEdge, std::string> cases[] = {
      {edge("e1", E::kInput, "ref_t2", "prompt"), "ok"},
      {edge("e2", E::kInput, "prompt2", "prompt"), invalid},
      {edge("e3", E::kProduced, "prompt", "ref_free"), invalid},
      {edge("e4", E::kProduced, "prompt", "fin"), "ok"},
      {edge("e5", E::kContinued, "ref_free", "prompt"), invalid},
      {edge("e6", E::kContinued, "mid", "prompt"), "ok"},
      {edge("e7", E::kAgentStep, "prompt", "mid"), invalid},
      {edge("e8", E::kAgentStep, "agent", "mid"), "ok"},
      {edge("e9", E::kInput, "note", "prompt"), invalid},
      {edge("e10", E::kInput, "ref_free", "other"), invalid},
      {edge("e11", E::kInput, "nope", "prompt"), "not found: canvas node nope"},
      {edge("e12", E::kInput, "ref_free", "gone"), "not found: canvas node gone"},
      // The rules pass, the trigger refuses the cycle fin -> prompt -> fin.
      {edge("e13", E::kRetry, "fin", "prompt"), "db: canvas edge would create a cycle"},
      {edge("e4", E::kProduced, "prompt", "fin"), "ok"},
      {edge("e4", E::kProduced, "prompt", "fin", "t1", 1),
       "project canvas: stable projection edge id e4 replayed with different content"},
  };
  for (const auto& [e, outcome] : cases) EXPECT_EQ(put(e), outcome) << e.id;
  // Four edges remain: e1, e4, e6 and e8. The replay of e4 adds no row and the refused edges leave
  // none behind.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_edges"), 4);
  EXPECT_EQ(c.count("SELECT created_at FROM canvas_edges WHERE id='e4'"), kNow);
}

// Calls the two rules as plain functions on values, without a database. Most checks sit next to a
// near twin that differs in one role or kind, which shows where the border of a rule lies.
TEST(EdgeRules, EndpointsTable) {
  EXPECT_TRUE(
      edge_endpoints_allowed(E::kInput, K::kPrompt, std::nullopt, K::kAgentGroup, std::nullopt));
  EXPECT_TRUE(
      edge_endpoints_allowed(E::kProduced, K::kAgentGroup, std::nullopt, K::kAsset, R::kOutput));
  // An asset produced by a prompt needs a fitting role: intermediate is refused, and so is an
  // asset with no role at all.
  EXPECT_FALSE(
      edge_endpoints_allowed(E::kProduced, K::kPrompt, std::nullopt, K::kAsset, R::kIntermediate));
  EXPECT_FALSE(
      edge_endpoints_allowed(E::kProduced, K::kPrompt, std::nullopt, K::kAsset, std::nullopt));
  EXPECT_TRUE(edge_endpoints_allowed(E::kBranch, K::kAsset, R::kFinal, K::kPrompt, std::nullopt));
  EXPECT_FALSE(
      edge_endpoints_allowed(E::kBranch, K::kAsset, R::kFinal, K::kAgentGroup, std::nullopt));
  // The role decides here: e8 above accepts a step from an agent group to an intermediate asset,
  // while an output asset is refused.
  EXPECT_FALSE(
      edge_endpoints_allowed(E::kAgentStep, K::kAgentGroup, std::nullopt, K::kAsset, R::kOutput));

  CanvasNode from, to;
  from.kind = K::kAsset;
  to.kind = K::kPrompt;
  NewCanvasEdge e{"e", "p", "t1", "a", "b", E::kInput, 0};
  EXPECT_TRUE(edge_threads_allowed(e, from, to));  // both without thread
  // The edge belongs to t1 and its source to t9. An input edge may take an asset from another
  // thread, but a retry edge between the same two nodes may not.
  from.thread_id = "t9";
  EXPECT_TRUE(edge_threads_allowed(e, from, to));
  e.kind = E::kRetry;
  EXPECT_FALSE(edge_threads_allowed(e, from, to));
  from.thread_id.reset();
  // The edge is still a retry in t1. Now the source has no thread and the target lies in t9, which
  // is refused as well.
  to.thread_id = "t9";
  EXPECT_FALSE(edge_threads_allowed(e, from, to));
}

}  // namespace
}  // namespace qv::core::canvas
