// The canvas row's draft and the project's opening stamp.
#include "core/canvas/canvas_row.h"

#include <gtest/gtest.h>

#include "canvas_test_values.h"
#include "common/test_library.h"

namespace qv::core::canvas {
namespace {

using test_values::kNow;

// The version must be the JSON integer 1: 1.0, "1" and true are refused although a loose
// comparison might equate them with 1. Other members are allowed, and their order does not matter.
// Text that does not parse, including the empty string, gives the parser's message instead of the
// version one.
TEST(CheckDraftSchema, OnlyAnObjectWithTheInteger1Passes) {
  const std::string refused = "project canvas: draft_json must use schema_version 1";
  struct Case {
    std::string draft;
    std::string error;  // "" passes; "json:" means any parser message
  } cases[] = {
      {R"({"schema_version":1})", ""},
      {R"({"schema_version":1,"x":2})", ""},
      {R"({"x":[],"schema_version":1})", ""},
      {R"({"schema_version":2})", refused},
      {R"({"schema_version":1.0})", refused},
      {R"({"schema_version":"1"})", refused},
      {R"({"schema_version":true})", refused},
      {R"({})", refused},
      {R"([1])", refused},
      {R"(1)", refused},
      {R"({"schema_version":1)", "json:"},
      {"", "json:"},
  };
  for (const auto& c : cases) {
    auto r = check_draft_schema(c.draft);
    // Passing cases must branch off first, because each string starts with the empty string and
    // the prefix check below would accept any error.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.draft;
    } else {
      ASSERT_FALSE(r) << c.draft;
      EXPECT_TRUE(format_app_error(r.error()).starts_with(c.error))
          << c.draft << " -> " << format_app_error(r.error());
    }
  }
}

TEST(UpdateCanvasDraft, StoresTheTextAsSentAndLeavesTheProjectAlone) {
  test::TestLibrary c;
  c.add_project("p1");
  c.add_project({.id = "bare", .with_canvas = false});
  // The odd spacing is deliberate: a draft that was parsed and written out again would lose it and
  // fail the comparison.
  const std::string draft = "{ \"schema_version\" : 1, \"x\":2 }";
  EXPECT_EQ(update_canvas_draft(c.db(), "p1", draft, kNow).value(), true);
  EXPECT_EQ(c.text("SELECT draft_json FROM project_canvases WHERE project_id='p1'"), draft);
  EXPECT_EQ(c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'"), kNow);
  // The project was added with the stamp 100, so saving a draft moves the canvas's updated_at but
  // not the project's.
  EXPECT_EQ(c.count("SELECT updated_at FROM projects WHERE id='p1'"), 100);

  // A project without a canvas and an unknown project both give a successful false, and the count
  // shows that no canvas row was created for them.
  EXPECT_EQ(update_canvas_draft(c.db(), "bare", draft, kNow).value(), false);
  EXPECT_EQ(update_canvas_draft(c.db(), "nobody", draft, kNow).value(), false);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_canvases"), 1);

  // The later time kNow + 5 would show up if the refused call had written anything; both the text
  // and the stamp must stay as the first call left them.
  auto refused = update_canvas_draft(c.db(), "p1", R"({"schema_version":2})", kNow + 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(c.text("SELECT draft_json FROM project_canvases WHERE project_id='p1'"), draft);
  EXPECT_EQ(c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'"), kNow);
}

TEST(MarkProjectOpened, MovesLastOpenedAndFillsOnlyAMissingUpdatedAt) {
  test::TestLibrary c;
  c.add_project("p1");
  c.add_project("p2");
  // p2 loses its stamp while p1 keeps 100, which separates the two cases: an existing updated_at
  // is left alone, a NULL one is filled with the opening time.
  c.exec("UPDATE projects SET updated_at=NULL WHERE id='p2'");
  EXPECT_EQ(mark_project_opened(c.db(), "p1", kNow).value(), true);
  EXPECT_EQ(c.count("SELECT last_opened_at FROM projects WHERE id='p1'"), kNow);
  EXPECT_EQ(c.count("SELECT updated_at FROM projects WHERE id='p1'"), 100);
  EXPECT_EQ(c.count("SELECT updated_at FROM project_canvases WHERE project_id='p1'"), 100);

  EXPECT_EQ(mark_project_opened(c.db(), "p2", kNow).value(), true);
  EXPECT_EQ(c.count("SELECT updated_at FROM projects WHERE id='p2'"), kNow);
  EXPECT_EQ(c.count("SELECT last_opened_at FROM projects WHERE id='p2'"), kNow);

  // An id that matches no project, the empty one included, is a false and not an error.
  EXPECT_EQ(mark_project_opened(c.db(), "nobody", kNow).value(), false);
  EXPECT_EQ(mark_project_opened(c.db(), "", kNow).value(), false);
}

}  // namespace
}  // namespace qv::core::canvas
