// Reading and saving a project's workflow document on a real library.
#include "core/canvas_workflow/store.h"

#include <gtest/gtest.h>

#include "common/test_library.h"
#include "core/canvas_workflow/document.h"

namespace qv::core::canvas_workflow {
namespace {

using nlohmann::json;

// Builds a valid document with one node whose image input lists the given asset ids. The zeta
// member is not in key order, and the extra braces around the node make "nodes" an array holding
// one object.
json document(json asset_ids = json::array()) {
  json inputs = json::object();
  // Starts as an explicit array so that a call without ids stores [] and not null.
  json entries = json::array();
  for (const auto& id : asset_ids) entries.push_back({{"assetId", id}});
  inputs["image"] = entries;
  return {{"schema_version", 1},
          {"zeta", {{"b", 1}, {"a", 2}}},
          {"nodes",
           {{{"id", "n1"},
             {"kind", "skill"},
             {"action", "describe"},
             {"x", 1.5},
             {"y", 2},
             {"prompt", "p"},
             {"provider", ""},
             {"trigger", false},
             {"outputPorts", json::array()},
             {"inputs", inputs},
             {"outputs", json::object()}}}}};
}

class WorkflowStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c.add_project("p1");
    c.add_asset_row({.id = "a1"});
    c.add_asset_row({.id = "a2"});
  }
  // Folds a save into one string to compare. The new revision is lost on success, so tests that
  // need it call save_canvas_workflow directly.
  std::string save_error(std::int64_t revision, const json& doc,
                         const std::string& project = "p1") {
    auto r = save_canvas_workflow(c.db(), project, revision, doc);
    return r ? std::string("ok") : format_app_error(r.error());
  }
  test::TestLibrary c;
};

TEST_F(WorkflowStoreTest, WithoutARowGetGivesRevisionZeroAndTheDefaultDocument) {
  // An unknown project is not an error when reading; it gets the same answer as p1, which exists
  // but has nothing saved.
  for (const std::string id : {"p1", "no-such-project", ""}) {
    auto got = get_canvas_workflow(c.db(), id).value();
    EXPECT_EQ(got.revision, 0);
    EXPECT_EQ(workflow_document_text(got.document).value(),
              R"({"nodes":[],"run":null,"schema_version":1})");
  }
}

// A save must name the revision it was based on, and a project without a row counts as revision 0.
// That is why 1 is stale at first, and 0 is stale once the first save has returned 1.
TEST_F(WorkflowStoreTest, RevisionsRiseByOneAndAStaleSaveChangesNothing) {
  const std::string stale = "工作流已被其他窗口修改，请重新打开项目";
  EXPECT_EQ(save_error(1, document()), stale);
  EXPECT_EQ(save_canvas_workflow(c.db(), "p1", 0, document({"a1"})).value(), 1);
  EXPECT_EQ(save_error(0, document({"a2"})), stale);
  // The refused document named a2, so a membership row here would mean the save had written before
  // testing the revision.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_assets WHERE asset_id='a2'"), 0);
  EXPECT_EQ(save_canvas_workflow(c.db(), "p1", 1, document()).value(), 2);
  EXPECT_EQ(get_canvas_workflow(c.db(), "p1").value().revision, 2);
  // Validation comes before the revision test.
  EXPECT_EQ(save_error(7, json::object()), "工作流数据无效");
}

// Keys are sorted at every depth and spacing is dropped, while array order and unknown members
// stay. Number types survive too: 1e3 becomes 1000.0, not 1000, and -0.0 keeps its sign.
TEST_F(WorkflowStoreTest, TheCanonicalTextIsStoredAndReturned) {
  const auto parsed = json::parse(R"({ "schema_version" : 1,
      "nodes" : [], "b": {"y": [1, 2.5, {"k":null,"a":"é"}], "x": -0.0}, "a": 1e3 })");
  ASSERT_EQ(save_error(0, parsed), "ok");
  const std::string text =
      R"({"a":1000.0,"b":{"x":-0.0,"y":[1,2.5,{"a":"é","k":null}]},"nodes":[],"schema_version":1})";
  EXPECT_EQ(c.text("SELECT document_json FROM canvas_workflows"), text);
  auto got = get_canvas_workflow(c.db(), "p1").value();
  EXPECT_EQ(got.revision, 1);
  EXPECT_EQ(workflow_document_text(got.document).value(), text);
}

TEST_F(WorkflowStoreTest, OnlyExistingAssetsBecomeMembersStampedInSeconds) {
  // An existing membership with a recognisable stamp: saving a document that uses a2 must leave
  // the 42 alone.
  c.exec("INSERT INTO project_assets VALUES ('p1','a2',42)");
  ASSERT_EQ(save_error(0, document({"a1", "a2", "missing"})), "ok");
  const auto created = c.count("SELECT created_at FROM project_assets WHERE asset_id='a1'");
  EXPECT_GT(created, 1'600'000'000);
  EXPECT_LT(created, 10'000'000'000);  // ten digits: seconds, not milliseconds
  EXPECT_EQ(c.count("SELECT created_at FROM project_assets WHERE asset_id='a2'"), 42);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_assets WHERE asset_id='missing'"), 0);
  // The unknown asset is skipped as a member only; its id stays in the stored document.
  EXPECT_NE(c.text("SELECT document_json FROM canvas_workflows").find("missing"),
            std::string::npos);
}

TEST_F(WorkflowStoreTest, FailuresLeaveTheStoreAsItWas) {
  auto e = save_error(0, document({"a1"}), "nobody");
  EXPECT_TRUE(e.starts_with("db: ")) << e;
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM canvas_workflows"), 0);
  // a1 does exist, so its membership must not outlive the failed save: both tables change together
  // or not at all.
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_assets"), 0);
  // A stored text that no longer parses is reported, not replaced by the default.
  c.exec(
      "PRAGMA ignore_check_constraints=ON;"
      "INSERT INTO canvas_workflows VALUES ('p1',4,'{\"schema_version\":1');"
      "PRAGMA ignore_check_constraints=OFF;");
  auto bad = get_canvas_workflow(c.db(), "p1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(format_app_error(bad.error()).starts_with("json: ")) << format_app_error(bad.error());
}

}  // namespace
}  // namespace qv::core::canvas_workflow
