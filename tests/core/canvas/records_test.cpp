/*
 * Checks how stored canvas rows become records and how records become JSON text. Most tests put
 * rows in with plain SQL, read them through a column list and its row mapper, and compare the
 * serialised text character by character, so field order and number format are part of the
 * contract. Values that a mapper cannot convert must surface as database errors instead of
 * defaults. The remaining tests cover the blank-text check, the enumeration texts, and the two
 * functions that create a project's canvas row and stamp its time.
 */
#include "core/canvas/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/test_library.h"
#include "db/row_read.h"

namespace qv::core::canvas {
namespace {

using test::TestLibrary;

// The column list and the mapper belong together, because the mapper takes values by position; a
// change to one needs the same change in the other. Sorting by id gives the tests a fixed order.
// The rows come back as one result, so a single row that fails to map means no list at all.
Result<std::vector<CanvasNode>> read_nodes(db::Database& db, const std::string& project) {
  auto conn = db.lock();
  return db::query_rows(conn,
                        "SELECT " + std::string(kCanvasNodeColumns) +
                            " FROM canvas_nodes WHERE project_id=?1 ORDER BY id",
                        map_canvas_node_row, project);
}

class CanvasRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_thread("p1", "t1");
  }
  TestLibrary c;
};

// Doubles keep a decimal part in the text, so 120 is written as 120.0, while integer columns such
// as zIndex are written without one. The payload goes out as an escaped string and not as a nested
// object. NULL columns appear as null and are not left out.
TEST_F(CanvasRecordsTest, NodeRowRoundTripsToCamelCaseJson) {
  c.exec(
      "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,width,"
      "height,z_index,position_locked,hidden_at,created_at,updated_at) VALUES "
      "('n1','p1','t1','prompt',NULL,NULL,'{\"schema_version\":1}',120,-3.5,300,0.1,7,1,NULL,5,6)");
  auto nodes = read_nodes(c.db(), "p1");
  ASSERT_TRUE(nodes) << format_app_error(nodes.error());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ(serialize_canvas_node(nodes->front()),
            R"({"id":"n1","projectId":"p1","threadId":"t1","kind":"prompt","assetId":null,)"
            R"("role":null,"payloadJson":"{\"schema_version\":1}","x":120.0,"y":-3.5,)"
            R"("width":300.0,"height":0.1,"zIndex":7,"positionLocked":true,"hiddenAt":null,)"
            R"("createdAt":5,"updatedAt":6})");
  nodes->front().position_locked = false;
  // JSON has no form for infinity, so the value is written as null and the text remains valid
  // JSON.
  nodes->front().x = std::numeric_limits<double>::infinity();
  nodes->front().hidden_at = 9;
  const auto text = serialize_canvas_node(nodes->front());
  EXPECT_NE(text.find(R"("x":null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("positionLocked":false,"hiddenAt":9,)"), std::string::npos) << text;
}

TEST_F(CanvasRecordsTest, UnknownStoredEnumerationFailsTheWholeRead) {
  struct Case {
    std::string kind, role, message;
  };
  // The first case differs from a valid kind only in its capital letter. The second stores an
  // empty role, which is not the same as NULL: it is converted like any other text and refused, so
  // the message ends right after the colon and space.
  const Case cases[] = {
      {"'Asset'", "'reference'",
       "db: Conversion error from type Text at index: 0, invalid node kind: Asset"},
      {"'asset'", "''", "db: Conversion error from type Text at index: 0, invalid node role: "},
  };
  for (const auto& k : cases) {
    TestLibrary d;
    d.add_project("p1");
    d.exec("INSERT INTO assets (id,name) VALUES ('a1','a');");
    // The table's own constraints would refuse these values, so they are switched off to get the
    // rows stored at all.
    d.exec("PRAGMA ignore_check_constraints=1;");
    d.exec(
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
        "width,height,created_at,updated_at) VALUES ('ok','p1',NULL,'note',NULL,NULL,"
        "'{\"schema_version\":1}',0,0,1,1,1,1),('bad','p1',NULL," +
        k.kind + ",'a1'," + k.role + ",'{\"schema_version\":1}',0,0,1,1,1,1);");
    auto nodes = read_nodes(d.db(), "p1");
    ASSERT_FALSE(nodes);
    EXPECT_EQ(format_app_error(nodes.error()), k.message);
  }
}

TEST_F(CanvasRecordsTest, NullColumnsAndOtherRecordsSerialise) {
  c.exec(
      "INSERT INTO canvas_views (project_id,pan_x,pan_y,zoom,source_panel_width,view_mode,"
      "timeline_scope,updated_at) VALUES ('p1',1,2.25,1,NULL,'timeline','all',3);"
      "INSERT INTO canvas_groups (id,project_id,name,role,x,y,width,height,z_index,created_at,"
      "updated_at) VALUES ('g1','p1','G \"1\"',NULL,0,0,10,10,0,1,2);");
  // Taken after the inserts and kept for the three reads that follow, which run on this connection
  // directly.
  auto conn = c.db().lock();
  auto view =
      db::query_first(conn, "SELECT " + std::string(kCanvasViewColumns) + " FROM canvas_views",
                      map_canvas_view_row);
  // The result wraps an optional: the outer test catches a failed query, the inner one a query
  // that found no row. Both must hold before the double dereference below.
  ASSERT_TRUE(view && *view);
  EXPECT_EQ(serialize_canvas_view(**view),
            R"({"projectId":"p1","panX":1.0,"panY":2.25,"zoom":1.0,"sourcePanelWidth":null,)"
            R"("activeNodeId":null,"focusedThreadId":null,"viewMode":"timeline",)"
            R"("timelineScope":"all","updatedAt":3})");
  auto group =
      db::query_first(conn, "SELECT " + std::string(kCanvasGroupColumns) + " FROM canvas_groups",
                      map_canvas_group_row);
  ASSERT_TRUE(group && *group);
  EXPECT_EQ(serialize_canvas_group(**group),
            R"({"id":"g1","projectId":"p1","name":"G \"1\"","role":null,"x":0.0,"y":0.0,)"
            R"("width":10.0,"height":10.0,"zIndex":0,"createdAt":1,"updatedAt":2})");
  // This row comes from SetUp, so the title "thread t1" and both times of 100 are what the test
  // library writes.
  auto thread = db::query_first(
      conn, "SELECT " + std::string(kCreativeThreadColumns) + " FROM creative_threads",
      map_creative_thread_row);
  ASSERT_TRUE(thread && *thread);
  EXPECT_EQ(serialize_creative_thread(**thread),
            R"({"id":"t1","projectId":"p1","title":"thread t1","origin":"direct",)"
            R"("archivedAt":null,"createdAt":100,"updatedAt":100})");
  EXPECT_EQ(serialize_group_items({{"p1", "g1", "n1", 0}, {"p1", "g1", "n2", 1}}),
            R"([{"projectId":"p1","groupId":"g1","nodeId":"n1","ordinal":0},)"
            R"({"projectId":"p1","groupId":"g1","nodeId":"n2","ordinal":1}])");
}

TEST_F(CanvasRecordsTest, WrongColumnTypeIsTheDatabaseError) {
  auto conn = c.db().lock();
  // A NULL in a required integer column (built by a query, the table would refuse it).
  auto r = db::query_first(conn, "SELECT 'p1','{}',NULL AS created_at,1", map_project_canvas_row);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()),
            "db: Invalid column type Null at index: 2, name: created_at");
}

TEST(RequireNonEmpty, WhiteSpaceOnlyFails) {
  // The last value is the ideographic space U+3000, which takes three bytes in UTF-8. A check that
  // knew only ASCII blanks would let it pass.
  for (const char* v : {"", "   ", "\t", "\u3000"}) {
    auto r = require_non_empty(v, "project id");
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(format_app_error(r.error()), "project canvas: project id must not be empty");
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
  }
  // Blanks around real text are accepted.
  EXPECT_TRUE(require_non_empty(" a ", "project id"));
}

TEST_F(CanvasRecordsTest, EnsureProjectCanvasKeepsTheFirstRow) {
  c.add_project({.id = "p2", .with_canvas = false});
  auto first = ensure_project_canvas(c.db(), "p2");
  ASSERT_TRUE(first) << format_app_error(first.error());
  EXPECT_EQ(first->draft_json, R"({"schema_version":1})");
  // Changes the draft and the creation time, so that a second call that wrote the default row
  // again would show up. The call has to return the draft with x = 2 and the time 7.
  c.exec(
      "UPDATE project_canvases SET draft_json='{\"schema_version\":1,\"x\":2}',created_at=7 "
      "WHERE project_id='p2'");
  auto second = ensure_project_canvas(c.db(), "p2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->draft_json, R"({"schema_version":1,"x":2})");
  EXPECT_EQ(second->created_at, 7);
  // Creating the canvas row leaves the project's own time at 100, unlike a touch, which stamps
  // both.
  EXPECT_EQ(c.count("SELECT updated_at FROM projects WHERE id='p2'"), 100);

  // An unknown project is refused and no canvas row may stay behind. A blank id gets a different
  // message, because it fails the text check and is not reported as an unknown project.
  auto missing = ensure_project_canvas(c.db(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_app_error(missing.error()), "not found: project nope");
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_canvases WHERE project_id='nope'"), 0);
  auto blank = ensure_project_canvas(c.db(), " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(format_app_error(blank.error()), "project canvas: project id must not be empty");
}

TEST_F(CanvasRecordsTest, TouchStampsCanvasAndProjectOrFailsWithoutCanvas) {
  {
    // The inner scope gives the connection back before c.count reads the results.
    auto conn = c.db().lock();
    ASSERT_TRUE(touch_project_canvas(conn, "p1", 555));
  }
  EXPECT_EQ(c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'"), 555);
  EXPECT_EQ(c.count("SELECT updated_at FROM projects WHERE id='p1'"), 555);

  c.add_project({.id = "bare", .with_canvas = false});
  auto conn = c.db().lock();
  auto r = touch_project_canvas(conn, "bare", 777);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "not found: project canvas bare");
  EXPECT_EQ(r.error().kind(), AppError::Kind::NotFound);
  // Read through conn, which is still held here. The project's time must stay at 100 and not
  // become 777: without a canvas row the touch fails as a whole and stamps nothing.
  EXPECT_EQ(*conn.query_value<std::int64_t>("SELECT updated_at FROM projects WHERE id='bare'"),
            100);
}

TEST(CanvasEnums, TextsAreExactAndCaseSensitive) {
  EXPECT_EQ(to_text(CanvasEdgeKind::kAgentStep), "agent_step");
  EXPECT_EQ(to_text(ThreadOrigin::kMergedLegacy), "merged_legacy");
  EXPECT_EQ(from_text<CanvasGroupRole>("rejected"), CanvasGroupRole::kRejected);
  // Neither case nor surrounding blanks are adjusted, so a text has to match exactly to be read
  // back.
  EXPECT_FALSE(from_text<CanvasNodeKind>("Asset"));
  EXPECT_FALSE(from_text<CanvasNodeKind>(" asset"));
}

}  // namespace
}  // namespace qv::core::canvas
