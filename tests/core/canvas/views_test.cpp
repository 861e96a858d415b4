// The stored view: value checks, zoom and panel limits, whole replacement and the touch.
#include "core/canvas/views.h"

#include <gtest/gtest.h>

#include <limits>

#include "canvas_test_values.h"
#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

using test_values::kNow;
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN makes ordered comparisons false, so a check written as "width <= 0" would let it pass. That
// is why NaN has cases of its own beside zero, negative and infinite values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A valid view that the tests change one field at a time. The panel width, workspace width, active
// node and focused thread stay unset here, so a test that needs one must set it itself.
CanvasViewInput view_of(std::string project = "p1") {
  CanvasViewInput v;
  v.project_id = std::move(project);
  v.pan_x = 10;
  v.pan_y = -20;
  v.zoom = 1.25;
  v.view_mode = CanvasViewMode::kTimeline;
  v.timeline_scope = TimelineScope::kAll;
  return v;
}

// The expected numbers follow a floor of 42% of the workspace, capped at 240, and a ceiling of
// 55%. For a workspace of 400 the floor is 168 and the ceiling 220, so 1 becomes 168, 999 becomes
// 220 and 200 stays. At 1000 the 42% would be 420, so the cap of 240 applies instead.
TEST(ClampSourcePanelWidth, KeepsTheWorkedLimits) {
  struct Case {
    double panel, workspace, expected;
  } cases[] = {
      {100, 1000, 240}, {900, 1000, 550}, {300, 1000, 300}, {1, 400, 168},
      {999, 400, 220},  {200, 400, 200},  {1, 200, 84},     {999, 200, 110},
      {90, 200, 90},    {1, 1e6, 240},    {1, 300, 126},    {999, 300, 165},
  };
  for (const auto& c : cases) {
    // The comparison is exact, not within a tolerance, so rearranging the arithmetic inside the
    // clamp can fail this test by a last-digit rounding difference.
    EXPECT_EQ(clamp_source_panel_width(c.panel, c.workspace), c.expected)
        << c.panel << " in " << c.workspace;
  }
}

// Gives every test a fresh library in which p1 is the project under test, p2 owns a node and a
// thread that p1 must not refer to, and "bare" is a project without a canvas row.
class ViewStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_project("p2");
    c.add_project({.id = "bare", .with_canvas = false});
    c.add_thread("p2", "t2");
    c.exec(
        "INSERT INTO canvas_nodes (id,project_id,kind,payload_json,x,y,width,height,created_at,"
        "updated_at) VALUES ('n2','p2','note','{\"schema_version\":1,\"text\":\"\"}',0,0,1,1,1,1)");
  }
  // Turns the outcome into text, with "ok" for success, so a store that should have been refused
  // shows up as a plain mismatch against the expected message.
  std::string error_of(const CanvasViewInput& v) {
    auto r = store_canvas_view(c.db(), v, kNow);
    return r ? std::string("ok") : format_app_error(r.error());
  }
  // The canvas row's time stamp is how the tests see a touch: a successful store moves it to the
  // time passed in, a refused one leaves it alone.
  std::int64_t canvas_time(const std::string& project = "p1") {
    return c.count("SELECT updated_at FROM project_canvases WHERE project_id='" + project + "'");
  }
  test::TestLibrary c;
};

// Zoom outside 0.1 to 2.4 is pulled to the nearer limit instead of being refused, even when
// negative. The panel width is clamped only when a workspace width comes with it: 900 becomes 550
// in a workspace of 1000 but stays 900 without one.
TEST_F(ViewStoreTest, ZoomIsClampedAndWidthsFollowTheirRules) {
  struct Case {
    double zoom;
    std::optional<double> panel, workspace;
    double stored_zoom;
    std::optional<double> stored_panel;
  } cases[] = {
      {0.05, std::nullopt, std::nullopt, 0.1, std::nullopt},
      {3, std::nullopt, std::nullopt, 2.4, std::nullopt},
      {-7, std::nullopt, std::nullopt, 0.1, std::nullopt},
      {1.25, 100, 1000, 1.25, 240},
      {1.25, 900, 1000, 1.25, 550},
      {1.25, 300, 1000, 1.25, 300},
      {1.25, 900, std::nullopt, 1.25, 900},
      {1.25, 1e-9, std::nullopt, 1.25, 1e-9},
      {1.25, std::nullopt, 1000, 1.25, std::nullopt},
  };
  // The cases share project p1, so they overwrite one another. The last one gives no panel width
  // after a case that stored 1e-9 and expects none back, so the old width must not leak through.
  for (const auto& k : cases) {
    auto v = view_of();
    v.zoom = k.zoom;
    v.source_panel_width = k.panel;
    v.workspace_width = k.workspace;
    auto stored = store_canvas_view(c.db(), v, kNow);
    ASSERT_TRUE(stored) << format_app_error(stored.error());
    EXPECT_DOUBLE_EQ(stored->zoom, k.stored_zoom) << k.zoom;
    EXPECT_EQ(stored->source_panel_width, k.stored_panel) << k.zoom;
  }
}

// Expects exact messages, because several inputs break more than one rule and the message shows
// which check ran first: canvas row, then finite values, then widths.
TEST_F(ViewStoreTest, RefusalsAndTheirOrder) {
  const std::string finite = "project canvas: view values must be finite";
  const std::string width = "project canvas: invalid source panel/workspace width";
  struct Case {
    std::string name;
    std::function<void(CanvasViewInput&)> change;
    std::string error;
  } cases[] = {
      {"nan pan", [](auto& v) { v.pan_x = kNaN; }, finite},
      {"inf pan y", [](auto& v) { v.pan_y = -kInf; }, finite},
      {"inf zoom", [](auto& v) { v.zoom = kInf; }, finite},
      {"zero panel", [](auto& v) { v.source_panel_width = 0.0; }, width},
      {"negative panel", [](auto& v) { v.source_panel_width = -5.0; }, width},
      {"nan panel", [](auto& v) { v.source_panel_width = kNaN; }, width},
      {"zero workspace alone", [](auto& v) { v.workspace_width = 0.0; }, width},
      {"inf workspace", [](auto& v) { v.workspace_width = kInf; }, width},
      {"finite before width",
       [](auto& v) {
         // Both values are bad on purpose: the NaN zoom must be reported before the zero workspace
         // width.
         v.zoom = kNaN;
         v.workspace_width = 0.0;
       },
       finite},
      {"no canvas row before values",
       [](auto& v) {
         v.project_id = "bare";
         v.zoom = kNaN;
       },
       "not found: project canvas bare"},
      {"blank project", [](auto& v) { v.project_id = " "; }, "not found: project canvas  "},
      {"foreign active node", [](auto& v) { v.active_node_id = "n2"; },
       "db: active canvas node belongs to another project"},
      {"foreign focused thread", [](auto& v) { v.focused_thread_id = "t2"; },
       "db: focused creative thread belongs to another project"},
  };
  for (const auto& k : cases) {
    auto v = view_of();
    k.change(v);
    EXPECT_EQ(error_of(v), k.error) << k.name;
  }
  // Nothing of the refused stores stayed: no view row, no touch.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_views"), 0);
  // The refused calls passed kNow, so a time still at the seeded 100 proves that neither the
  // canvas nor the project was touched on the way to an error.
  EXPECT_EQ(canvas_time(), 100);
  EXPECT_EQ(c.count("SELECT updated_at FROM projects WHERE id='p1'"), 100);
}

TEST_F(ViewStoreTest, EachStoreReplacesTheWholeRowAndTouches) {
  auto first = view_of();
  first.source_panel_width = 300;
  first.workspace_width = 1000;
  first.focused_thread_id = std::nullopt;
  // The thread is added to p1 itself, since a focused thread of another project is refused.
  c.add_thread("p1", "t1");
  first.focused_thread_id = "t1";
  auto stored = store_canvas_view(c.db(), first, kNow).value();
  EXPECT_EQ(stored.source_panel_width, 300);
  EXPECT_EQ(stored.focused_thread_id, "t1");
  EXPECT_EQ(stored.view_mode, CanvasViewMode::kTimeline);
  EXPECT_EQ(stored.updated_at, kNow);
  EXPECT_EQ(canvas_time(), kNow);

  // Leaves the panel width and the focused thread unset. Both must come back empty below, which
  // shows that a store does not merge with the earlier row.
  auto second = view_of();
  second.view_mode = CanvasViewMode::kCanvas;
  second.timeline_scope = TimelineScope::kFocused;
  // A later time than the first store, so the touch checks below cannot pass on the time left by
  // the first call.
  auto replaced = store_canvas_view(c.db(), second, kNow + 9).value();
  EXPECT_EQ(replaced.source_panel_width, std::nullopt);
  EXPECT_EQ(replaced.focused_thread_id, std::nullopt);
  EXPECT_EQ(replaced.view_mode, CanvasViewMode::kCanvas);
  EXPECT_EQ(replaced.timeline_scope, TimelineScope::kFocused);
  EXPECT_EQ(replaced.updated_at, kNow + 9);
  EXPECT_EQ(canvas_time(), kNow + 9);
  EXPECT_EQ(c.count("SELECT updated_at FROM projects WHERE id='p1'"), kNow + 9);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_views"), 1);
}

}  // namespace
}  // namespace qv::core::canvas
