/*
 * Checks how a picture made by an agent run becomes a card on the canvas. The fixture seeds a
 * project, a thread, run r1, its thread link and its group node. Placements go through
 * project_agent_artifacts, and the tests read back the card, the edge from the group and the
 * mapping row that ties artifact, asset and card together. Card and edge ids are built from the
 * run and artifact ids, so a second placement meets the rows of the first and must agree with
 * them.
 */
#include "core/agent_runs/artifact_projection.h"

#include <gtest/gtest.h>

#include "common/agent_run_rows.h"
#include "core/canvas/nodes.h"

namespace qv::core::agent_runs {
namespace {

// Must equal the node id written out in SetUp's SQL, because the edge check expects it as
// from_node_id.
constexpr const char* kGroup = "agent-group:r1:0:0";

class ArtifactProjection : public ::testing::Test {
 protected:
  // The group's x 1000, y 500, width 286 and z 7 are the base of the card positions expected
  // below, so changing one of them means reworking that table. The link row names the thread and
  // the run, which are therefore inserted first.
  void SetUp() override {
    lib.add_project("p1");
    lib.add_thread("p1", "t1");
    test::insert_run(lib, {});
    lib.exec(
        "INSERT INTO thread_agent_links (thread_id,run_id,created_at) VALUES ('t1','r1',1);"
        "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,payload_json,x,y,width,height,"
        "z_index,position_locked,created_at,updated_at) VALUES ('agent-group:r1:0:0','p1','t1',"
        "'agent_group','{\"schema_version\":1}',1000,500,286,184,7,0,1,1);");
  }
  // The library row and the returned value share id and size, but the name is set only on the
  // value. The payload check expects that name, so the card's snapshot has to come from the
  // argument.
  assets::Asset asset(const std::string& id, std::optional<std::int64_t> w,
                      std::optional<std::int64_t> h) {
    lib.add_asset_row({.id = id, .width = w, .height = h});
    assets::Asset a;
    a.id = id;
    a.name = "name-" + id;
    a.width = w;
    a.height = h;
    return a;
  }
  Result<std::string> place(const std::string& artifact, const std::string& role,
                            std::int64_t index, const assets::Asset& a) {
    return project_agent_artifacts(lib.db(), "r1", artifact, role, index, a);
  }
  // The lookup can fail in two ways, as an error or as an empty result, and both are reported with
  // the id. The default node returned then lets the calling test run on to its other checks.
  canvas::CanvasNode node(const std::string& id) {
    auto conn = lib.db().lock();
    auto n = canvas::get_canvas_node(conn, id);
    EXPECT_TRUE(n && *n) << id;
    return n && *n ? **n : canvas::CanvasNode{};
  }
  test::TestLibrary lib;
};

// The first card starts 72 right of the group (1000 + 286 + 72 = 1358) and each index adds 218,
// the card width 190 plus a gap of 28. A 1000x800 picture gives 190 * 0.8 + 30 = 182. The wide
// 1000x500 one would give 125 but is held at 142, and the tall 500x1000 one would give 410 but is
// held at 272. A zero width or a missing height falls back to 178.2.
TEST_F(ArtifactProjection, PlacesCardsInARowRightOfTheGroup) {
  const struct {
    const char* artifact;
    const char* role;
    std::int64_t index;
    std::optional<std::int64_t> w, h;
    double x, height;
    std::int64_t z;
    // Five input roles end as two: final_result, final and full_page_screenshot make a final card
    // with a produced edge, while stage_result and control_reference make an intermediate card
    // with an agent_step edge.
    const char* node_role;
    const char* edge_kind;
  } cases[] = {
      {"x0", "final_result", 0, 1000, 800, 1358, 182, 8, "final", "produced"},
      {"x1", "stage_result", 1, 1000, 500, 1576, 142, 9, "intermediate", "agent_step"},
      {"x2", "full_page_screenshot", 2, 500, 1000, 1794, 272, 10, "final", "produced"},
      {"x3", "final", 3, 0, 500, 2012, 178.20000000000002, 11, "final", "produced"},
      {"x4", "control_reference", 4, 640, std::nullopt, 2230, 178.20000000000002, 12,
       "intermediate", "agent_step"},
  };
  for (const auto& c : cases) {
    auto placed =
        place(c.artifact, c.role, c.index, asset(std::string("a-") + c.artifact, c.w, c.h));
    ASSERT_TRUE(placed.has_value()) << format_app_error(placed.error());
    EXPECT_EQ(*placed, std::string("agent-artifact:r1:0:") + c.artifact);
    const auto n = node(*placed);
    // The doubles are compared exactly, which is why the table spells out 178.20000000000002; the
    // literal 178.2 is a different double and would fail.
    EXPECT_EQ(n.x, c.x) << c.artifact;
    EXPECT_EQ(n.y, 500);
    EXPECT_EQ(n.width, 190);
    EXPECT_EQ(n.height, c.height) << c.artifact;
    EXPECT_EQ(n.z_index, c.z);
    EXPECT_EQ(lib.text("SELECT role FROM canvas_nodes WHERE id='" + *placed + "'"), c.node_role);
    EXPECT_EQ(lib.text(std::string("SELECT kind||':'||ordinal||':'||from_node_id FROM canvas_edges "
                                   "WHERE id='agent-edge:r1:0:artifact-") +
                       c.artifact + "'"),
              std::string(c.edge_kind) + ":" + std::to_string(c.index) + ":" + kGroup);
    EXPECT_EQ(lib.text(std::string("SELECT asset_id||'/'||node_id FROM "
                                   "cloud_agent_artifact_assets WHERE artifact_id='") +
                       c.artifact + "'"),
              std::string("a-") + c.artifact + "/" + *placed);
  }
  // Compared as text, so the order of the keys and the explicit nulls count too.
  EXPECT_EQ(node("agent-artifact:r1:0:x0").payload_json,
            R"({"schema_version":1,"snapshot":{"name":"name-a-x0","width":1000,"height":800},)"
            R"("execution":{"job_id":null,"turn_key":null,"run_id":"r1","artifact_id":"x0"}})");
}

TEST_F(ArtifactProjection, ReplaysKeepTheCardAndRefuseChanges) {
  const auto a = asset("a", 1000, 1000);
  ASSERT_TRUE(place("x", "final_result", 0, a).has_value());
  // Both the card and its group are moved. A replay that laid the card out again would put it at 0
  // + 286 + 72 = 358, so finding x 5 shows that the place chosen on the canvas is kept.
  lib.exec(
      "UPDATE canvas_nodes SET x=5,y=6 WHERE id='agent-artifact:r1:0:x';"
      "UPDATE canvas_nodes SET x=0 WHERE id='agent-group:r1:0:0';");
  ASSERT_TRUE(place("x", "final_result", 0, a).has_value());
  EXPECT_EQ(node("agent-artifact:r1:0:x").x, 5);
  EXPECT_EQ(node("agent-artifact:r1:0:x").y, 6);

  // The first two differ in the card itself and stop there. In the third, final and final_result
  // both make a final card, so the card matches and the changed ordinal is caught at the edge.
  const struct {
    const char* why;
    std::string role;
    std::int64_t index;
    std::string asset;
    std::string error;
  } refusals[] = {
      {"another asset", "final_result", 0, "b",
       "project canvas: stable projection node id agent-artifact:r1:0:x replayed with different "
       "identity"},
      {"a role of the other kind", "stage_result", 0, "a",
       "project canvas: stable projection node id agent-artifact:r1:0:x replayed with different "
       "identity"},
      {"another index", "final", 1, "a",
       "project canvas: stable projection edge id agent-edge:r1:0:artifact-x replayed with "
       "different content"},
  };
  const auto b = asset("b", 10, 10);
  for (const auto& r : refusals) {
    auto out = place("x", r.role, r.index, r.asset == "a" ? a : b);
    ASSERT_FALSE(out.has_value()) << r.why;
    EXPECT_EQ(format_app_error(out.error()), r.error) << r.why;
  }
  EXPECT_EQ(lib.text("SELECT asset_id FROM cloud_agent_artifact_assets WHERE artifact_id='x'"),
            "a");
}

TEST_F(ArtifactProjection, MappingRowOnlyFillsWhatWasCleared) {
  const auto a = asset("a", 100, 100);
  ASSERT_TRUE(place("x", "final_result", 0, a).has_value());
  // The card was deleted by the user: the mapping keeps the artifact and takes the new card.
  lib.exec("DELETE FROM canvas_nodes WHERE id='agent-artifact:r1:0:x';");
  EXPECT_EQ(lib.text("SELECT node_id FROM cloud_agent_artifact_assets WHERE artifact_id='x'"),
            "<null>");
  // The replay draws the card again under its old id and fills the emptied node_id; asset and
  // artifact are unchanged.
  ASSERT_TRUE(place("x", "final_result", 0, a).has_value());
  EXPECT_EQ(lib.text("SELECT node_id FROM cloud_agent_artifact_assets WHERE artifact_id='x'"),
            "agent-artifact:r1:0:x");

  // The artifact id already belongs to another run's mapping: refused after the card is drawn.
  test::insert_run(lib, {.run_id = "r2", .launch_id = "L2"});
  lib.exec(
      "INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,"
      "created_at) VALUES ('r2','y',NULL,NULL,1);");
  auto out = place("y", "final_result", 1, a);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(format_app_error(out.error()),
            "Agent artifact y local projection cannot change after ingest");
  // The refusal does not take back the card, which was written before the mapping row was checked.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='agent-artifact:r1:0:y'"), 1);
}

TEST_F(ArtifactProjection, AMappingIdKeepsTheRowApartFromTheCard) {
  const auto a = asset("a", 100, 100);
  // Another run already holds the plain artifact id.
  test::insert_run(lib, {.run_id = "r2", .launch_id = "L2"});
  lib.exec(
      "INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,"
      "created_at) VALUES ('r2','legacy-final',NULL,NULL,1);");
  // The last argument replaces the artifact id in the mapping row only; card, edge and payload
  // keep the plain one. The second pass shows that a replay with the same mapping id is accepted
  // and adds no row.
  for (int replay = 0; replay < 2; ++replay) {
    auto placed =
        project_agent_artifacts(lib.db(), "r1", "legacy-final", "final", 0, a, "r1:legacy-final");
    ASSERT_TRUE(placed.has_value()) << format_app_error(placed.error());
    EXPECT_EQ(*placed, "agent-artifact:r1:0:legacy-final");
  }
  EXPECT_EQ(lib.text("SELECT json_extract(payload_json,'$.execution.artifact_id') FROM "
                     "canvas_nodes WHERE id='agent-artifact:r1:0:legacy-final'"),
            "legacy-final");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_edges WHERE "
                      "id='agent-edge:r1:0:artifact-legacy-final'"),
            1);
  // The subquery orders the rows by run, so the joined text is stable; r2's row still has no card.
  EXPECT_EQ(lib.text("SELECT group_concat(run_id||'/'||artifact_id||'/'||COALESCE(node_id,'-')) "
                     "FROM (SELECT * FROM cloud_agent_artifact_assets ORDER BY run_id)"),
            "r1/r1:legacy-final/agent-artifact:r1:0:legacy-final,r2/legacy-final/-");
}

TEST_F(ArtifactProjection, NeedsTheCanvasLinkAndTheGroup) {
  const auto a = asset("a", 100, 100);
  test::insert_run(lib, {.run_id = "r2", .launch_id = "L2"});
  auto out = project_agent_artifacts(lib.db(), "r2", "x", "final", 0, a);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(format_app_error(out.error()), "not found: Agent Run canvas link r2");

  // The link is still there, so this call gets past the first check and stops at the missing
  // group.
  lib.exec("DELETE FROM canvas_nodes WHERE id='agent-group:r1:0:0';");
  out = place("x", "final", 0, a);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(format_app_error(out.error()), "not found: Agent group agent-group:r1:0:0");
  // Both refusals come before any write: no card and no mapping row is left behind.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='asset'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cloud_agent_artifact_assets"), 0);
}

}  // namespace
}  // namespace qv::core::agent_runs
