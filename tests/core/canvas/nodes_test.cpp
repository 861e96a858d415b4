// Node insertion against a real migrated database: the kind/role/thread table, replay rules,
// project memberships and the error texts.
#include "core/canvas/nodes.h"

#include <gtest/gtest.h>

#include <limits>

#include "canvas_test_values.h"
#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

using test_values::kNow;
constexpr std::string_view kPrompt = R"({"schema_version":1,"text":"t"})";
constexpr std::string_view kAssetPayload = R"({"schema_version":1,"snapshot":{"name":"n"}})";
using test_values::kNote;

// Builds a node with a payload that suits its kind and a valid geometry, so that a refusal comes
// from what the test changes. Role and thread are taken as given, even in combinations the insert
// refuses, and asset_id is left unset.
NewCanvasNode make(std::string id, CanvasNodeKind kind, std::optional<CanvasNodeRole> role,
                   std::optional<std::string> thread) {
  NewCanvasNode n;
  n.id = std::move(id);
  n.project_id = "p1";
  n.thread_id = std::move(thread);
  n.kind = kind;
  n.role = role;
  n.payload_json = std::string(kind == CanvasNodeKind::kAsset  ? kAssetPayload
                               : kind == CanvasNodeKind::kNote ? kNote
                                                               : kPrompt);
  // The choice above gives an agent group the prompt payload; it is replaced here because that
  // kind requires run_id, skill_id and status.
  if (kind == CanvasNodeKind::kAgentGroup) {
    n.payload_json = R"({"schema_version":1,"run_id":"r","skill_id":"s","status":"x"})";
  }
  n.x = 10;
  n.y = 20;
  n.width = 300;
  n.height = 200;
  return n;
}

class NodeInsertTest : public ::testing::Test {
 protected:
  // Thread t2 exists but belongs to p2, which the tests use for a thread from the wrong project
  // and for a replay moved to another project.
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_thread("p1", "t1");
    c.add_thread("p2", "t2");
    c.add_asset_row({.id = "a1"});
  }
  // Runs the insert in its own transaction and commits only on success; after a refusal the
  // transaction goes out of scope uncommitted. The connection handle is given back on return, so
  // the test can query through c afterwards.
  Result<CanvasNode> insert(const NewCanvasNode& n, std::int64_t now = kNow) {
    auto conn = c.db().lock();
    auto tx = conn.transaction();
    EXPECT_TRUE(tx);
    auto r = insert_canvas_node(conn, n, now);
    if (r) {
      EXPECT_TRUE(tx->commit());
    }
    return r;
  }
  // "ok" means the row was committed, so later calls in the same test see it and an id used again
  // meets the replay rule.
  std::string error_of(const NewCanvasNode& n) {
    auto r = insert(n);
    return r ? "ok" : format_app_error(r.error());
  }
  test::TestLibrary c;
};

// A reference may have a thread or not, a note needs none, and outputs, finals, prompts and agent
// groups require one. Role errors print the role and kind as None, Some(Output) or Asset.
TEST_F(NodeInsertTest, KindRoleThreadTable) {
  using K = CanvasNodeKind;
  using R = CanvasNodeRole;
  struct Case {
    NewCanvasNode node;
    std::string outcome;
  };
  // The node is taken by value, so the helper can change a temporary and hand it back within the
  // table.
  auto with_asset = [](NewCanvasNode n, std::string a) {
    n.asset_id = std::move(a);
    return n;
  };
  // The conditional picks which field to overwrite: true blanks the node id, false the project id.
  // A space and a tab must count as empty.
  auto blank = [](NewCanvasNode n, bool id) {
    (id ? n.id : n.project_id) = " \t";
    return n;
  };
  // Accepted rows have distinct ids, since a repeated one would be judged as a replay. The two
  // rows named "x" may share theirs because neither is stored.
  const Case cases[] = {
      {make("r1", K::kAsset, R::kReference, std::nullopt), "ok"},
      {make("r2", K::kAsset, R::kReference, "t1"), "ok"},
      {make("o1", K::kAsset, R::kFinal, std::nullopt),
       "project canvas: node o1 requires a creative thread"},
      {make("o2", K::kAsset, R::kOutput, "t1"), "ok"},
      {make("pr", K::kPrompt, std::nullopt, "t1"), "ok"},
      {make("pr2", K::kPrompt, std::nullopt, std::nullopt),
       "project canvas: node pr2 requires a creative thread"},
      {make("ag", K::kAgentGroup, std::nullopt, std::nullopt),
       "project canvas: node ag requires a creative thread"},
      {make("ag2", K::kAgentGroup, std::nullopt, "t1"), "ok"},
      {make("no", K::kNote, std::nullopt, std::nullopt), "ok"},
      {make("alpha", K::kAsset, std::nullopt, "t1"),
       "project canvas: node alpha has incompatible role None for kind Asset"},
      {make("beta", K::kPrompt, R::kOutput, "t1"),
       "project canvas: node beta has incompatible role Some(Output) for kind Prompt"},
      {with_asset(make("na", K::kNote, std::nullopt, std::nullopt), "a1"),
       "project canvas: only asset nodes may carry asset_id"},
      {blank(make("x", K::kNote, std::nullopt, std::nullopt), true),
       "project canvas: node id must not be empty"},
      {blank(make("x", K::kNote, std::nullopt, std::nullopt), false),
       "project canvas: project id must not be empty"},
      // The thread belongs to another project: only the table's foreign key refuses it.
      {make("tx", K::kPrompt, std::nullopt, "t2"), "db: FOREIGN KEY constraint failed"},
      {with_asset(make("missing_asset", K::kAsset, R::kReference, std::nullopt), "nope"),
       "db: FOREIGN KEY constraint failed"},
  };
  for (const auto& k : cases) EXPECT_EQ(error_of(k.node), k.outcome) << k.node.id;
  // The six stored rows are r1, r2, o2, pr, ag2 and no; the refused cases left nothing behind.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_nodes"), 6);
}

// The variants reuse the stored id n1 with changed content. Getting a geometry or payload error
// instead of the replay conflict proves that those checks run first.
TEST_F(NodeInsertTest, GeometryAndPayloadComeBeforeReplay) {
  auto n = make("n1", CanvasNodeKind::kPrompt, std::nullopt, "t1");
  ASSERT_TRUE(insert(n));
  auto zero = n;
  zero.width = 0;
  EXPECT_EQ(error_of(zero), "project canvas: geometry width and height must be positive");
  auto inf = n;
  inf.y = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_of(inf), "project canvas: geometry must contain only finite numbers");
  auto broken = n;
  broken.payload_json = R"({"schema_version":1})";
  EXPECT_EQ(error_of(broken), "project canvas: invalid creative JSON: missing field `text`");
  // A new id keeps the replay rule out of the way. Positions may be negative; only the size has to
  // be positive.
  auto negative = make("neg", CanvasNodeKind::kNote, std::nullopt, std::nullopt);
  negative.x = -5000;
  EXPECT_EQ(error_of(negative), "ok");
}

TEST_F(NodeInsertTest, ExactReplayReturnsTheStoredNode) {
  auto n = make("n1", CanvasNodeKind::kAsset, CanvasNodeRole::kOutput, "t1");
  n.asset_id = "a1";
  n.z_index = 4;
  auto first = insert(n, kNow);
  ASSERT_TRUE(first) << format_app_error(first.error());
  EXPECT_EQ(first->created_at, kNow);
  // Inserting the asset card also makes a1 a member of p1.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1' AND asset_id='a1'"),
            1);
  // The time is not part of the comparison: a replay 50 later succeeds and returns the stored
  // timestamps unchanged.
  auto again = insert(n, kNow + 50);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created_at, kNow);
  EXPECT_EQ(again->updated_at, kNow);

  const std::string replay = "project canvas: stable node id n1 replayed with different content";
  auto z = n;
  z.z_index = 5;
  EXPECT_EQ(error_of(z), replay);
  // The payload stays valid and differs in one letter, so the conflict comes from comparing
  // content and not from the payload check.
  auto byte = n;
  byte.payload_json = R"({"schema_version":1,"snapshot":{"name":"m"}})";
  EXPECT_EQ(error_of(byte), replay);
  // The thread moves with the project so that the pair fits together in p2; what remains is a
  // known id with another project.
  auto other_project = n;
  other_project.project_id = "p2";
  other_project.thread_id = "t2";
  EXPECT_EQ(error_of(other_project), replay);
  // The request is unchanged this time. Hiding the stored card is enough to make it differ from
  // what the request would create.
  c.exec("UPDATE canvas_nodes SET hidden_at=1 WHERE id='n1'");
  EXPECT_EQ(error_of(n), replay);
}

TEST_F(NodeInsertTest, NotesLinkTheirAssets) {
  c.add_asset_row({.id = "base"});
  c.add_asset_row({.id = "img"});
  c.add_asset_row({.id = "txt"});
  // The artboard base must exist: s1 is stored and links "base", while s2 names a missing asset
  // and is refused.
  auto section = make("s1", CanvasNodeKind::kNote, std::nullopt, std::nullopt);
  section.payload_json =
      R"({"schema_version":1,"text":"","note_type":"section","artboard":{"base_asset_id":"base"}})";
  ASSERT_TRUE(insert(section));
  auto missing = make("s2", CanvasNodeKind::kNote, std::nullopt, std::nullopt);
  missing.payload_json =
      R"({"schema_version":1,"text":"","note_type":"section","artboard":{"base_asset_id":"gone"}})";
  EXPECT_EQ(error_of(missing), "not found: artboard base gone");

  // Builds a complete cell with one image reference, whose token also appears in the cell's text.
  auto cell = [](std::string asset) {
    return R"({"text":"@图片1","bold":false,"italic":false,"align":"left","image_refs":[{"asset_id":")" +
           asset + R"(","token":"@图片1"}]})";
  };
  // References in cells are looser than an artboard base: "img" is linked, "unknown" is skipped,
  // and the insert still succeeds.
  auto card = make("c1", CanvasNodeKind::kNote, std::nullopt, std::nullopt);
  card.payload_json = R"({"schema_version":1,"text":"","note_type":"images","cells":[[)" +
                      cell("img") + "," + cell("unknown") + "]]}";
  ASSERT_TRUE(insert(card));
  // A bubble may carry an image reference, but it creates no link. "txt" exists and is still
  // absent from the list below.
  auto bubble = make("b1", CanvasNodeKind::kNote, std::nullopt, std::nullopt);
  bubble.payload_json =
      R"({"schema_version":1,"text":"","note_type":"bubble","cells":[[)" + cell("txt") + "]]}";
  ASSERT_TRUE(insert(bubble));
  // The inner query sorts by asset id before the ids are joined, which makes the expected text
  // stable.
  EXPECT_EQ(c.text("SELECT group_concat(asset_id, ',') FROM (SELECT asset_id FROM project_assets "
                   "WHERE project_id='p1' ORDER BY asset_id)"),
            "base,img");
}

TEST_F(NodeInsertTest, GetCanvasNodeFindsHiddenNodesOfAnyProject) {
  ASSERT_TRUE(insert(make("n1", CanvasNodeKind::kNote, std::nullopt, std::nullopt)));
  c.exec("UPDATE canvas_nodes SET hidden_at=5 WHERE id='n1'");
  // The handle is taken after insert() and exec() are done, because insert() takes its own.
  auto conn = c.db().lock();
  auto found = get_canvas_node(conn, "n1");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->hidden_at, 5);
  // An unknown id is a successful call with an empty optional, so the outer result is dereferenced
  // before the check.
  EXPECT_FALSE(*get_canvas_node(conn, "nope"));
}

}  // namespace
}  // namespace qv::core::canvas
