// Group commands on a real library: check order, member rules, whole replacement and which
// calls touch the canvas.
#include "core/canvas/group_commands.h"

#include <gtest/gtest.h>

#include <limits>

#include "canvas_test_values.h"
#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

using test_values::kNow;

// Exercises creating, updating, deleting and refilling canvas groups against a seeded library.
// Cards are written with plain SQL and groups through the commands, then the tests read back the
// error text, the member list as "node:ordinal" strings and the canvas stamp. The stamp shows
// whether a call counted as a change, so successive calls mostly use increasing times. Failed
// commands must leave the group, its members and the stamp as they were.
class GroupCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_project({.id = "bare", .with_canvas = false});
    for (const char* id : {"n1", "n2", "n3"}) note(id, "p1");
    // A hidden card of p1 is kept apart from n1 to n3 so that a test can show that hidden cards
    // may still be members.
    note("hidden", "p1");
    c.exec("UPDATE canvas_nodes SET hidden_at=5 WHERE id='hidden'");
    // This card exists but in p2, which separates "belongs to another project" from "does not
    // exist".
    note("other", "p2");
  }
  // The lock is released when the helper returns, before a command needs the database. Notes carry
  // no thread or asset, so none has to be seeded.
  void note(const std::string& id, const std::string& project) {
    auto conn = c.db().lock();
    auto r = conn.execute(
        "INSERT INTO canvas_nodes (id,project_id,kind,payload_json,x,y,width,height,created_at,"
        "updated_at) VALUES (?1,?2,'note','{}',0,0,10,10,1,1)",
        id, project);
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  // The name has spaces on both sides so that trimming shows in the stored value. The fields are
  // filled by position, so a reordering of NewCanvasGroup has to be matched here.
  static NewCanvasGroup group(std::string id = "g1", std::string project = "p1") {
    return NewCanvasGroup{
        std::move(id), std::move(project), "  Look  ", CanvasGroupRole::kStyle, 1, 2, 30, 40, 3};
  }
  // On success the group stays stored, so the tests also use this helper to set up their groups.
  std::string create_error(const NewCanvasGroup& g, const std::vector<std::string>& members) {
    auto r = create_canvas_group(c.db(), g, members, kNow);
    return r ? std::string("ok") : format_app_error(r.error());
  }
  // Joins node id and ordinal into one string, so a single vector comparison checks membership,
  // order and numbering. For example, n2 in first place reads "n2:0".
  std::vector<std::string> members(const std::string& group) {
    std::vector<std::string> out;
    auto conn = c.db().lock();
    auto rows = conn.query_all(
        "SELECT node_id||':'||ordinal FROM canvas_group_items WHERE group_id=?1 ORDER BY ordinal",
        [](const db::Statement& s) { return s.get_text(0); }, group);
    return rows ? *rows : out;
  }
  std::int64_t canvas_time() {
    return c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'");
  }
  test::TestLibrary c;
};

TEST_F(GroupCommandsTest, CreateRefusalsInCheckOrderLeaveNoGroup) {
  // Being constexpr, this value can be read by the lambdas below although they capture nothing.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  auto with = [](auto change) {
    auto g = group();
    change(g);
    return g;
  };
  // Two rows pin the order of the checks. The list n1, n1 on "bare" gives the missing canvas, so
  // that comes before duplicates. The list ghost, n1, ghost gives duplicates, so the list is
  // compared with itself before the cards are looked up. A missing card and a card of another
  // project get the same message.
  struct Case {
    std::string name;
    NewCanvasGroup g;
    std::vector<std::string> members;
    std::string error;
  } cases[] = {
      {"blank id",
       with([](auto& g) { g.id = " "; }),
       {},
       "project canvas: group id must not be empty"},
      {"blank project",
       with([](auto& g) { g.project_id = ""; }),
       {},
       "project canvas: project id must not be empty"},
      {"blank name",
       with([](auto& g) { g.name = "\n"; }),
       {},
       "project canvas: group name must not be empty"},
      {"nan geometry",
       with([](auto& g) { g.x = kNaN; }),
       {},
       "project canvas: geometry must contain only finite numbers"},
      {"zero height",
       with([](auto& g) { g.height = 0; }),
       {},
       "project canvas: geometry width and height must be positive"},
      {"no canvas row whatever the members",
       group("g1", "bare"),
       {"n1", "n1"},
       "not found: project canvas bare"},
      {"duplicates before nodes are read",
       group(),
       {"ghost", "n1", "ghost"},
       "project canvas: group node list contains duplicates"},
      {"a node of another project",
       group(),
       {"n1", "other"},
       "project canvas: node other does not belong to group project"},
      {"no such node",
       group(),
       {"ghost"},
       "project canvas: node ghost does not belong to group project"},
  };
  for (const auto& k : cases) EXPECT_EQ(create_error(k.g, k.members), k.error) << k.name;
  // The member refusals count here too: a rejected list must not leave an empty group behind.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_groups"), 0);
  EXPECT_EQ(canvas_time(), 100);
}

TEST_F(GroupCommandsTest, CreateStoresTrimmedNameUntrimmedIdAndMembersInOrder) {
  // An id made only of spaces is refused, but one with spaces around it is kept exactly as sent,
  // so later lookups need the same spaces. The name, in contrast, is trimmed.
  auto g = create_canvas_group(c.db(), group(" g1 "), {"n2", "hidden", "n1"}, kNow).value();
  EXPECT_EQ(g.id, " g1 ");
  EXPECT_EQ(g.name, "Look");
  EXPECT_EQ(g.role, CanvasGroupRole::kStyle);
  EXPECT_EQ(g.created_at, kNow);
  EXPECT_EQ(g.updated_at, kNow);
  // The ordinal is the position in the list that was passed, starting at 0, and the hidden card
  // takes its place like the others.
  EXPECT_EQ(members(" g1 "), (std::vector<std::string>{"n2:0", "hidden:1", "n1:2"}));
  EXPECT_EQ(canvas_time(), kNow);

  // A group may be created without members.
  auto empty = create_canvas_group(c.db(), group("g2"), {}, kNow).value();
  EXPECT_EQ(empty.name, "Look");
  EXPECT_TRUE(members("g2").empty());
  // Groups have no replay rule like that of edges: creating g2 a second time with the same content
  // is a database refusal.
  EXPECT_TRUE(create_error(group("g2"), {}).starts_with("db: "));
}

TEST_F(GroupCommandsTest, SetItemsRenumbersAndNeverStealsFromAnotherGroup) {
  ASSERT_EQ(create_error(group("g1"), {"n1", "n2"}), "ok");
  ASSERT_EQ(create_error(group("g2"), {"n3"}), "ok");
  // The list replaces the old one as a whole, so n2 moves from ordinal 1 to 0 and n1 from 0 to 1.
  auto items = set_canvas_group_items(c.db(), "g1", {"n2", "n1"}, kNow + 1).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].node_id, "n2");
  EXPECT_EQ(items[0].ordinal, 0);
  EXPECT_EQ(items[1].project_id, "p1");
  EXPECT_EQ(items[1].group_id, "g1");
  EXPECT_EQ(members("g1"), (std::vector<std::string>{"n2:0", "n1:1"}));
  EXPECT_EQ(canvas_time(), kNow + 1);

  // n3 still belongs to g2, and a card can be in one group at a time. The database refuses the
  // whole call, and g1 keeps its earlier list, including n1, which the new list had dropped.
  auto stolen = set_canvas_group_items(c.db(), "g1", {"n2", "n3"}, kNow + 2);
  ASSERT_FALSE(stolen);
  EXPECT_TRUE(format_app_error(stolen.error()).starts_with("db: "));
  EXPECT_EQ(members("g1"), (std::vector<std::string>{"n2:0", "n1:1"}));
  // Moving takes two calls: out of the old group, then into the new one.
  ASSERT_TRUE(set_canvas_group_items(c.db(), "g2", {}, kNow + 3));
  ASSERT_TRUE(set_canvas_group_items(c.db(), "g1", {"n2", "n3"}, kNow + 3));
  EXPECT_EQ(members("g1"), (std::vector<std::string>{"n2:0", "n3:1"}));

  // The list holds a duplicate as well, yet the answer is about the group, so the group is looked
  // up before the list is checked.
  auto missing = set_canvas_group_items(c.db(), "ghost", {"n1", "n1"}, kNow + 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_app_error(missing.error()), "not found: canvas group ghost");
  auto dup = set_canvas_group_items(c.db(), "g1", {"n1", "n1"}, kNow + 4);
  ASSERT_FALSE(dup);
  EXPECT_EQ(format_app_error(dup.error()), "project canvas: group node list contains duplicates");
  // Both refusals ran at kNow + 4, so the stamp stays at the time of the last successful call.
  EXPECT_EQ(canvas_time(), kNow + 3);
}

TEST_F(GroupCommandsTest, UpdateAndDeleteAnswerFalseForNoGroupAndTouchOnlyOnChange) {
  ASSERT_EQ(create_error(group("g1"), {"n1"}), "ok");
  // The last two values are the creation and update times. They are sent as 0 to show below that
  // an update does not take the creation time from the caller.
  CanvasGroup g{"g1", "p1", " Renamed ", std::nullopt, 5, 6, 7, 8, 9, 0, 0};
  CanvasGroup zero = g;
  zero.width = 0;
  auto refused = update_canvas_group(c.db(), zero, kNow + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(format_app_error(refused.error()),
            "project canvas: geometry width and height must be positive");
  // An update that matches no group answers false, so an error for this unknown id can come only
  // from a check made before the lookup.
  zero.id = "ghost";
  EXPECT_FALSE(update_canvas_group(c.db(), zero, kNow + 1));  // geometry before the lookup
  CanvasGroup blank = g;
  blank.name = " ";
  EXPECT_EQ(format_app_error(update_canvas_group(c.db(), blank, kNow + 1).error()),
            "project canvas: group name must not be empty");

  CanvasGroup foreign = g;
  foreign.project_id = "p2";
  // The id g1 exists, but the project differs. The update has to match both, so it answers false
  // and changes nothing.
  EXPECT_EQ(update_canvas_group(c.db(), foreign, kNow + 1).value(), false);
  EXPECT_EQ(canvas_time(), kNow);

  EXPECT_EQ(update_canvas_group(c.db(), g, kNow + 2).value(), true);
  EXPECT_EQ(c.text("SELECT name FROM canvas_groups"), "Renamed");
  // An update writes all the editable fields, so an empty role clears the stored style role
  // instead of keeping it.
  EXPECT_EQ(c.count("SELECT role IS NULL FROM canvas_groups"), 1);
  EXPECT_EQ(c.count("SELECT z_index FROM canvas_groups"), 9);
  EXPECT_EQ(c.count("SELECT created_at FROM canvas_groups"), kNow);
  // Members are not part of an update and change only through set_canvas_group_items.
  EXPECT_EQ(members("g1"), (std::vector<std::string>{"n1:0"}));
  EXPECT_EQ(canvas_time(), kNow + 2);

  EXPECT_EQ(delete_canvas_group(c.db(), "g1", kNow + 3).value(), true);
  EXPECT_EQ(canvas_time(), kNow + 3);
  EXPECT_EQ(delete_canvas_group(c.db(), "g1", kNow + 4).value(), false);
  EXPECT_EQ(canvas_time(), kNow + 3);
  // Deleting a group removes its membership rows, while the card that was a member stays.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_group_items"), 0);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='n1'"), 1);
}

TEST_F(GroupCommandsTest, ATouchThatFailsUndoesTheUpdate) {
  ASSERT_EQ(create_error(group("g1"), {}), "ok");
  // Takes away the row that the touch needs while the group remains, so the failure comes after
  // the group has been found.
  c.exec("DELETE FROM project_canvases WHERE project_id='p1'");
  CanvasGroup g{"g1", "p1", "New", std::nullopt, 5, 6, 7, 8, 9, 0, 0};
  auto r = update_canvas_group(c.db(), g, kNow + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "not found: project canvas p1");
  // The new name must not survive, so the update and the touch have to share one transaction.
  // "Look" is the trimmed name from the create.
  EXPECT_EQ(c.text("SELECT name FROM canvas_groups"), "Look");
  auto d = delete_canvas_group(c.db(), "g1", kNow + 1);
  ASSERT_FALSE(d);
  // The delete follows the same rule: when the touch fails, the removed group comes back.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_groups"), 1);
}

}  // namespace
}  // namespace qv::core::canvas
