// Card commands on a real library: the removal rule, null answers that touch nothing, the check
// order, and that a refused call leaves every row as it was.
#include "core/canvas/node_commands.h"

#include <gtest/gtest.h>

#include <limits>

#include "canvas_test_values.h"
#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

using test_values::kNote;
using test_values::kNow;
// The two asset payloads differ only in the execution object. For a reference card without edges
// that object decides the removal: kPlainAsset ends deleted, kExecutedAsset ends hidden.
constexpr std::string_view kPlainAsset = R"({"schema_version":1,"snapshot":{"name":"n"}})";
constexpr std::string_view kExecutedAsset =
    R"({"schema_version":1,"snapshot":{"name":"n"},"execution":{"job_id":"j"}})";

// GoogleTest builds a new fixture for each test, so rows, dropped triggers and timestamps do not
// carry over. Projects p1 and p2 get a canvas; "bare" gets none, which lets the create test reach
// the failure of the canvas touch.
class NodeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_project({.id = "bare", .with_canvas = false});
    c.add_thread("p1", "t1");
    c.add_asset_row({.id = "a1"});
    c.add_asset_row({.id = "a2"});
  }
  // A node row written directly, so each case starts from exactly the state it names.
  void node(const std::string& id, const std::string& kind, std::optional<std::string> role,
            std::string_view payload, std::string project = "p1") {
    // The connection handle lives until this helper returns, so it is given back before the test
    // calls a command on c.db().
    auto conn = c.db().lock();
    // Prompts, agent groups and assets with a role other than reference go into thread t1;
    // references and notes get a null thread. The test of role before the dereference matters
    // because notes and prompts pass nullopt. For example, ("final", "asset", "final") gets t1 and
    // ("ref-plain", "asset", "reference") gets null.
    const bool threaded =
        kind == "prompt" || kind == "agent_group" || (role && *role != "reference");
    // Both timestamps start at 100, so a later kNow shows that a command wrote the row. hidden_at
    // and position_locked are not listed and take the table's defaults; tests that need them set
    // run an UPDATE afterwards.
    auto r = conn.execute(
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
        "width,height,created_at,updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,0,0,10,10,100,100)",
        id, project, threaded ? std::optional<std::string>("t1") : std::nullopt, kind,
        kind == "asset" ? std::optional<std::string>("a1") : std::nullopt, role, payload);
    // A failed ASSERT here leaves only this helper; the calling test goes on and fails again where
    // it needs the row.
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  // The edge id is built from both ends, for example 'e-ref-joined-target'. The ids are pasted
  // into the SQL text, so they must not contain quotes. Both nodes must exist first, and the edge
  // is placed in p1 and t1.
  void edge(const std::string& from, const std::string& to, const std::string& kind) {
    c.exec(
        "INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,"
        "ordinal,created_at) VALUES ('e-" +
        from + "-" + to + "','p1','t1','" + from + "','" + to + "','" + kind + "',0,100)");
  }
  // The canvas row's updated_at tells whether a command touched the project: the tests expect 100
  // after refusals and null answers, and the command's own time after a success.
  std::int64_t canvas_time() {
    return c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'");
  }
  test::TestLibrary c;
};

// One card per branch of the removal rule, all in one library. Prompts, agent groups, outputs and
// finals are hidden without regard to edges. A reference is deleted unless it has an execution or
// an edge, and a note is deleted unless an edge joins it.
TEST_F(NodeCommandsTest, RemovalHidesOrDeletesByKindRoleExecutionAndEdges) {
  const std::string agent = R"({"schema_version":1,"run_id":"r","skill_id":"s","status":"x"})";
  node("prompt", "prompt", std::nullopt, R"({"schema_version":1,"text":"t"})");
  node("agent", "agent_group", std::nullopt, agent);
  node("output", "asset", "output", kPlainAsset);
  node("final", "asset", "final", kPlainAsset);
  node("ref-executed", "asset", "reference", kExecutedAsset);
  // An explicit null counts as no execution, so the key being present is not enough to keep this
  // card.
  node("ref-null-execution", "asset", "reference",
       R"({"schema_version":1,"snapshot":{"name":"n"},"execution":null})");
  node("ref-plain", "asset", "reference", kPlainAsset);
  // The payload names a job but lacks the required snapshot, so it cannot be read as an asset
  // payload. The rule then treats the card as having no execution and deletes it.
  node("ref-unreadable", "asset", "reference",
       R"({"schema_version":1,"execution":{"job_id":"j"}})");
  node("ref-joined", "asset", "reference", kPlainAsset);
  node("note", "note", std::nullopt, kNote);
  node("note-joined", "note", std::nullopt, kNote);
  // This card is the far end of both edges and is not among the cases, so the edges still join
  // something when their cards are removed.
  node("target", "prompt", std::nullopt, R"({"schema_version":1,"text":"t"})");
  // This edge goes in while the insert trigger still exists, so it is one the table accepts. The
  // trigger is dropped only for the note edge below.
  edge("ref-joined", "target", "input");
  // Notes take no edges today, but rows from older data may join one: the rule looks at the
  // table, so such an edge is written past the insert trigger.
  c.exec(
      "DROP TRIGGER canvas_edges_validate_insert;"
      "INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,"
      "created_at) VALUES ('e-note','p1','t1','note-joined','target','input',0,100);");

  struct Case {
    std::string id;
    NodeRemoval expected;
  } cases[] = {
      {"prompt", NodeRemoval::kHidden},       {"agent", NodeRemoval::kHidden},
      {"output", NodeRemoval::kHidden},       {"final", NodeRemoval::kHidden},
      {"ref-executed", NodeRemoval::kHidden}, {"ref-null-execution", NodeRemoval::kDeleted},
      {"ref-plain", NodeRemoval::kDeleted},   {"ref-unreadable", NodeRemoval::kDeleted},
      {"ref-joined", NodeRemoval::kHidden},   {"note", NodeRemoval::kDeleted},
      {"note-joined", NodeRemoval::kHidden},
  };
  for (const auto& k : cases) {
    // The result holds an optional, so the comparison below also fails if the command answers null
    // for a card that exists.
    auto r = remove_canvas_node(c.db(), k.id, kNow);
    ASSERT_TRUE(r) << k.id << ": " << format_app_error(r.error());
    EXPECT_EQ(*r, k.expected) << k.id;
    const auto rows = c.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='" + k.id + "'");
    if (k.expected == NodeRemoval::kDeleted) {
      EXPECT_EQ(rows, 0) << k.id;
    } else {
      // The row must survive with the command's time in hidden_at, which is what separates hiding
      // from deleting.
      EXPECT_EQ(c.count("SELECT hidden_at FROM canvas_nodes WHERE id='" + k.id + "'"), kNow)
          << k.id;
    }
  }
  // Hiding keeps the edges of the hidden card.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_edges WHERE from_node_id='ref-joined'"), 1);
}

// Removing a hidden card again runs the same rule. The prompt stays hidden since 50 while
// updated_at moves to kNow; the note has no edge, so it is deleted although it was hidden before.
TEST_F(NodeCommandsTest, AHiddenCardKeepsItsFirstHiddenAtUnlessItIsNowDeleted) {
  node("prompt", "prompt", std::nullopt, R"({"schema_version":1,"text":"t"})");
  node("note", "note", std::nullopt, kNote);
  // There is no WHERE, so both cards become hidden. The value 50 differs from the creation time
  // 100 and from kNow, so an overwrite would show.
  c.exec("UPDATE canvas_nodes SET hidden_at=50");
  EXPECT_EQ(remove_canvas_node(c.db(), "prompt", kNow).value(), NodeRemoval::kHidden);
  EXPECT_EQ(c.count("SELECT hidden_at FROM canvas_nodes WHERE id='prompt'"), 50);
  EXPECT_EQ(c.count("SELECT updated_at FROM canvas_nodes WHERE id='prompt'"), kNow);
  EXPECT_EQ(remove_canvas_node(c.db(), "note", kNow).value(), NodeRemoval::kDeleted);
}

TEST_F(NodeCommandsTest, GroupMembershipGoesWithADeletedCardAndStaysWithAHiddenOne) {
  node("note", "note", std::nullopt, kNote);
  node("prompt", "prompt", std::nullopt, R"({"schema_version":1,"text":"t"})");
  // The insert into canvas_group_items names no columns and relies on the table's column order.
  // Both cards sit in one group, so the counts below compare the two outcomes under equal
  // conditions.
  c.exec(
      "INSERT INTO canvas_groups (id,project_id,name,x,y,width,height,created_at,updated_at) "
      "VALUES ('g','p1','g',0,0,1,1,1,1);"
      "INSERT INTO canvas_group_items VALUES ('p1','g','note',0),('p1','g','prompt',1);");
  // These are ASSERTs because the membership counts mean nothing unless one card was really
  // deleted and the other really hidden.
  ASSERT_EQ(remove_canvas_node(c.db(), "note", kNow).value(), NodeRemoval::kDeleted);
  ASSERT_EQ(remove_canvas_node(c.db(), "prompt", kNow).value(), NodeRemoval::kHidden);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_group_items WHERE node_id='note'"), 0);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_group_items WHERE node_id='prompt'"), 1);
}

TEST_F(NodeCommandsTest, AnUnknownNodeAnswersNothingAndTouchesNothing) {
  // The fields are x, y, width, height, z_index and position_locked. Width 3 and height 4 are
  // valid, so the call passes the geometry check and reaches the lookup, where the missing node
  // gives null instead of an error.
  CanvasNodeLayoutUpdate layout{1, 2, 3, 4, 5, true};
  EXPECT_EQ(update_canvas_node_layout(c.db(), "ghost", layout, kNow).value(), std::nullopt);
  EXPECT_EQ(remove_canvas_node(c.db(), "ghost", kNow).value(), std::nullopt);
  EXPECT_EQ(restore_canvas_node(c.db(), "p1", "ghost", kNow).value(), std::nullopt);
  EXPECT_EQ(canvas_time(), 100);
  // The maximum covers p1, p2 and bare at once: 100 means no project row was moved forward.
  EXPECT_EQ(c.count("SELECT MAX(updated_at) FROM projects"), 100);
}

TEST_F(NodeCommandsTest, LayoutUpdateChecksGeometryFirstAndMovesLockedCards) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  node("prompt", "prompt", std::nullopt, R"({"schema_version":1,"text":"t"})");
  node("hidden", "note", std::nullopt, kNote);
  // One card is locked and the other hidden, because the two states are treated differently: a
  // lock does not stop a layout update, being hidden does.
  c.exec(
      "UPDATE canvas_nodes SET hidden_at=50 WHERE id='hidden';"
      "UPDATE canvas_nodes SET position_locked=1 WHERE id='prompt';");
  // The ghost rows prove the order: bad geometry on an unknown id gives the geometry error, where
  // valid geometry would give null. The hidden card has valid geometry, so its refusal comes from
  // its state.
  struct Case {
    std::string id;
    CanvasNodeLayoutUpdate layout;
    std::string error;
  } cases[] = {
      {"ghost",
       {0, 0, 0, 10, 0, false},
       "project canvas: geometry width and height must be positive"},
      {"ghost",
       {kInf, 0, 10, 10, 0, false},
       "project canvas: geometry must contain only finite numbers"},
      {"prompt",
       {0, 0, 10, -1, 0, false},
       "project canvas: geometry width and height must be positive"},
      {"hidden",
       {0, 0, 10, 10, 0, false},
       "project canvas: hidden canvas node hidden cannot be moved"},
  };
  for (const auto& k : cases) {
    auto r = update_canvas_node_layout(c.db(), k.id, k.layout, kNow);
    ASSERT_FALSE(r) << k.id;
    EXPECT_EQ(format_app_error(r.error()), k.error);
  }
  EXPECT_EQ(canvas_time(), 100);

  // Negative y and z_index are allowed; only width and height must be positive. The same call
  // moves the locked card and clears its lock.
  auto moved = update_canvas_node_layout(c.db(), "prompt", {7.5, -3, 40, 50, -2, false}, kNow);
  // There are two layers to check: the call succeeded, and the optional inside holds a node.
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->x, 7.5);
  EXPECT_EQ((*moved)->y, -3);
  EXPECT_EQ((*moved)->width, 40);
  EXPECT_EQ((*moved)->z_index, -2);
  EXPECT_FALSE((*moved)->position_locked);
  EXPECT_EQ((*moved)->updated_at, kNow);
  EXPECT_EQ(canvas_time(), kNow);
}

TEST_F(NodeCommandsTest, RestoreStaysInItsProject) {
  node("note", "note", std::nullopt, kNote);
  c.exec("UPDATE canvas_nodes SET hidden_at=50");
  // The card exists but belongs to p1, so the answer is an error; null is kept for ids that match
  // nothing.
  auto crossed = restore_canvas_node(c.db(), "p2", "note", kNow);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(format_app_error(crossed.error()), "project canvas: restore node crosses projects");
  EXPECT_EQ(c.count("SELECT hidden_at FROM canvas_nodes"), 50);

  auto restored = restore_canvas_node(c.db(), "p1", "note", kNow).value();
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->hidden_at, std::nullopt);
  EXPECT_EQ(restored->updated_at, kNow);
  // A visible card only gets a new updated_at.
  EXPECT_EQ(restore_canvas_node(c.db(), "p1", "note", kNow + 1).value()->updated_at, kNow + 1);
  EXPECT_EQ(canvas_time(), kNow + 1);
}

TEST_F(NodeCommandsTest, NoteUpdateErrorsAndLinkedAssets) {
  node("note", "note", std::nullopt, kNote);
  node("hidden-note", "note", std::nullopt, kNote);
  node("prompt", "prompt", std::nullopt, R"({"schema_version":1,"text":"t"})");
  c.exec("UPDATE canvas_nodes SET hidden_at=50 WHERE id='hidden-note'");
  // The x characters alone fill the limit of 4,194,304 bytes. The JSON around them adds 30, giving
  // 4,194,334.
  const std::string big = R"({"schema_version":1,"text":")" + std::string(4'194'304, 'x') + "\"}";
  // Unlike layout, remove and restore, an unknown note is an error here. The ghost with the big
  // payload gets the size text, so the payload is checked before the lookup. A prompt and a hidden
  // note share one message, and the missing artboard base is refused although its payload is well
  // formed.
  struct Case {
    std::string id;
    std::string payload;
    std::string error;
  } cases[] = {
      {"ghost", std::string(kNote), "project canvas: note not found"},
      {"hidden-note", std::string(kNote), "project canvas: only visible notes can be edited"},
      {"prompt", std::string(kNote), "project canvas: only visible notes can be edited"},
      {"ghost", big, "project canvas: creative node payload exceeds 4194304 bytes"},
      {"note", R"({"schema_version":1,"text":"","line_height_percent":99})",
       "project canvas: text card line height must be between 100 and 300 percent"},
      {"note",
       R"({"schema_version":1,"text":"","note_type":"section","artboard":{"base_asset_id":"gone"}})",
       "not found: artboard base gone"},
  };
  for (const auto& k : cases) {
    auto r = update_note_payload(c.db(), k.id, k.payload, kNow);
    ASSERT_FALSE(r) << k.id;
    EXPECT_EQ(format_app_error(r.error()), k.error) << k.id;
  }
  // No refusal moved the canvas time, including the artboard one that is found after the payload
  // check.
  EXPECT_EQ(canvas_time(), 100);

  // One cell refers to an asset that exists and to one that does not. The update succeeds, links
  // a2 to the project and passes over the missing one, whereas a missing artboard base is an
  // error.
  const std::string payload =
      R"({"schema_version":1,"text":"x","note_type":"images","cells":[[{"text":"","bold":false,"italic":false,"align":"left","image_refs":[{"asset_id":"a2","token":"t"},{"asset_id":"missing","token":"u"}]}]]})";
  auto stored = update_note_payload(c.db(), "note", payload, kNow);
  ASSERT_TRUE(stored) << format_app_error(stored.error());
  // The stored text equals the input byte for byte; it is not written out again in another form.
  EXPECT_EQ(stored->payload_json, payload);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1' AND asset_id='a2'"),
            1);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_assets WHERE asset_id='missing'"), 0);
  EXPECT_EQ(canvas_time(), kNow);
}

TEST_F(NodeCommandsTest, CreateTouchesFirstThenInsertsOrReplays) {
  NewCanvasNode n;
  n.id = "made";
  n.project_id = "bare";
  n.kind = CanvasNodeKind::kNote;
  // This text would be refused as a payload, so getting the canvas error instead shows which check
  // runs first.
  n.payload_json = "not json";
  n.width = n.height = 10;
  // Without a canvas row the touch fails before the payload is looked at.
  auto missing = create_canvas_node(c.db(), n, kNow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_app_error(missing.error()), "not found: project canvas bare");

  n.project_id = "p1";
  n.payload_json = std::string(kNote);
  auto made = create_canvas_node(c.db(), n, kNow).value();
  EXPECT_EQ(made.created_at, kNow);
  // An identical request returns the stored node with its first created_at. The canvas time still
  // moves to kNow + 3, because the touch comes before the replay is recognised.
  auto replay = create_canvas_node(c.db(), n, kNow + 3).value();
  EXPECT_EQ(replay.created_at, kNow);
  EXPECT_EQ(canvas_time(), kNow + 3);
  // A changed x under the same id is a conflict. The touch ran first with kNow + 4, yet the canvas
  // stays at kNow + 3, so the refusal undoes the touch as well.
  n.x = 1;
  auto changed = create_canvas_node(c.db(), n, kNow + 4);
  ASSERT_FALSE(changed);
  EXPECT_EQ(format_app_error(changed.error()),
            "project canvas: stable node id made replayed with different content");
  EXPECT_EQ(canvas_time(), kNow + 3);
}

}  // namespace
}  // namespace qv::core::canvas
