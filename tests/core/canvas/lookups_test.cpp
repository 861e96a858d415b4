// Locating cards by node and by asset.
#include "core/canvas/lookups.h"

#include <gtest/gtest.h>

#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

// Checks how a card is located, either from project, thread and node ids or from an asset id
// alone. The seeded cards cover an asset with one visible card, assets with several, and cards
// that are hidden or have no thread. The lookup by node reports the first test that fails, in a
// fixed order. The lookup by asset gives a card, an empty answer or an error, depending on how
// many visible cards hold the asset.
class LookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_thread("p1", "t1");
    c.add_thread("p1", "t2");
    c.add_thread("p2", "t9");
    for (const char* a : {"solo", "twice", "shared", "hidden-only"}) c.add_asset_row({.id = a});
    node("n1", "p1", "t1", "solo", 1);
    // The visible card of "hidden-only" has no thread, so it serves both as a thread mismatch and
    // as a location with an empty thread.
    node("free", "p1", std::nullopt, "hidden-only", 2);
    node("gone", "p1", "t1", "hidden-only", 3, /*hidden=*/true);
    // A hidden card with a later update time than n1. If the lookup counted hidden cards or took
    // the newest one, "solo" would no longer lead to n1.
    node("gone2", "p1", "t1", "solo", 9, /*hidden=*/true);
    node("tw1", "p1", "t1", "twice", 4);
    node("tw2", "p1", "t2", "twice", 5);
    // "shared" spans two projects and "twice" two threads of one project, so both kinds of
    // ambiguity are covered.
    node("sh1", "p1", "t1", "shared", 6);
    node("sh2", "p2", "t9", "shared", 7);
  }
  // A card counts as hidden when hidden_at is set; the value 5 has no further use in these tests.
  // The lock ends with the helper, before a lookup needs the database.
  void node(const std::string& id, const std::string& project, std::optional<std::string> thread,
            const std::string& asset, std::int64_t updated, bool hidden = false) {
    auto conn = c.db().lock();
    auto r = conn.execute(
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
        "width,height,hidden_at,created_at,updated_at) VALUES "
        "(?1,?2,?3,'asset',?4,'reference','{}',0,0,1,1,?5,1,?6)",
        id, project, thread, asset, hidden ? std::optional<std::int64_t>(5) : std::nullopt,
        updated);
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  test::TestLibrary c;
};

TEST_F(LookupsTest, ForNodeTestsInOrder) {
  // The order is blank ids, existence, project, thread, visibility. For instance, "gone" asked for
  // under p2 is both foreign and hidden, and the project is reported. The id " n1" is not trimmed,
  // so it is not found and the message shows two spaces. A card without a thread does not match
  // any thread that is asked for.
  struct Case {
    std::string project, thread, node, error;
  } cases[] = {
      {" ", "", "", "project canvas: project id must not be empty"},
      {"p1", "\t", "", "project canvas: thread id must not be empty"},
      {"p1", "t1", "", "project canvas: node id must not be empty"},
      {"p1", "t1", "ghost", "not found: canvas node ghost"},
      {"p1", "t1", " n1", "not found: canvas node  n1"},
      {"p2", "t1", "n1", "project canvas: node n1 belongs to another project"},
      {"p1", "t2", "n1", "project canvas: node n1 belongs to another creative thread"},
      {"p1", "t1", "free", "project canvas: node free belongs to another creative thread"},
      {"p2", "t1", "gone", "project canvas: node gone belongs to another project"},
      {"p1", "t1", "gone", "not found: visible canvas node gone"},
  };
  for (const auto& k : cases) {
    auto r = canvas_location_for_node(c.db(), k.project, k.thread, k.node);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(r) << k.node;
    EXPECT_EQ(format_app_error(r.error()), k.error) << k.node;
  }
  auto found = canvas_location_for_node(c.db(), "p1", "t1", "n1").value();
  EXPECT_EQ(found.project_id, "p1");
  EXPECT_EQ(found.node_id, "n1");
  EXPECT_EQ(found.thread_id, "t1");
}

TEST_F(LookupsTest, ForAssetFindsTheOneVisibleCard) {
  // The call returns a result that holds an optional: value() opens the result, and the optional
  // is tested before its fields are read.
  auto solo = canvas_location_for_asset(c.db(), "solo").value();
  ASSERT_TRUE(solo);
  EXPECT_EQ(solo->node_id, "n1");
  auto free = canvas_location_for_asset(c.db(), "hidden-only").value();
  ASSERT_TRUE(free);
  EXPECT_EQ(free->node_id, "free");
  EXPECT_EQ(free->thread_id, std::nullopt);
  c.exec("UPDATE canvas_nodes SET hidden_at=1 WHERE id='free'");
  // With its last visible card hidden, the asset gives an empty answer, the same as an unknown
  // asset, and not an error.
  EXPECT_EQ(canvas_location_for_asset(c.db(), "hidden-only").value(), std::nullopt);
  EXPECT_EQ(canvas_location_for_asset(c.db(), "no-such-asset").value(), std::nullopt);
  // Several visible cards are an error rather than a pick, whether they share a project or not.
  for (const std::string asset : {"twice", "shared"}) {
    auto r = canvas_location_for_asset(c.db(), asset);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        format_app_error(r.error()),
        "project canvas: asset " + asset +
            " belongs to multiple visible canvas nodes; use project id, thread id and node id");
  }
  // A blank id is refused, although an unknown one gives an empty answer.
  auto blank = canvas_location_for_asset(c.db(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(format_app_error(blank.error()), "project canvas: asset id must not be empty");
}

}  // namespace
}  // namespace qv::core::canvas
