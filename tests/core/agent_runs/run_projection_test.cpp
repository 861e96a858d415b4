/*
 * Projects agent runs onto a project canvas and checks the rows this leaves: the group card beside
 * the launch's prompt card, the edge between them, the thread link and the card of the final
 * picture. The fixture draws the prompt card of launch L1 first, because a projection looks its
 * prompt up and fails without one. A test then writes a run row, loads it back, projects it and
 * reads the canvas tables. Two further tests cover marking a prompt as failed and, on records
 * built in memory, picking the picture that stands for a run.
 */
#include "core/agent_runs/run_projection.h"

#include <gtest/gtest.h>

#include "common/agent_run_rows.h"
#include "common/error_text.h"
#include "core/agent_runs/artifact_pick.h"
#include "core/canvas/agent_launch.h"
#include "core/canvas/nodes.h"

namespace qv::core::agent_runs {
namespace {

using namespace canvas;

using test::text_of;

// Card ids are built from the launch id or the run id. L1 and r1 are also what a RunRow holds when
// a test names neither, so project({}) ties exactly these two cards together.
constexpr const char* kPrompt = "agent-prompt:L1:0:0";
constexpr const char* kRunGroup = "agent-group:r1:0:0";

class RunProjection : public ::testing::Test {
 protected:
  // The project comes before its threads, and both before the launch is drawn into them. Thread t2
  // stays without cards unless a test draws there, which makes it the "other thread" of the
  // mismatch cases.
  void SetUp() override {
    lib.add_project("p1");
    lib.add_thread("p1", "t1");
    lib.add_thread("p1", "t2");
    lib.add_asset_row({.id = "fin", .width = 1000, .height = 1000});
    draw("L1", "t1");
  }
  // Draws the prompt card that a later projection attaches its group to; any launch a test wants
  // projected needs this call first. The assertion returns from this helper alone, so the calling
  // test runs on after a failure.
  void draw(const std::string& launch_id, const std::string& thread_id) {
    ProjectAgentLaunchInput in;
    in.project_id = "p1";
    in.thread_id = thread_id;
    in.launch_id = launch_id;
    in.prompt = "poster";
    in.provider = "cloud";
    auto drawn = create_agent_launch_nodes(lib.db(), in);
    ASSERT_TRUE(drawn.has_value()) << text_of(drawn.error());
  }
  // Replaces the run's row and projects it as loaded from the database. The delete lets a test
  // project the same run id twice; cards and links from the earlier projection stay, so the second
  // call takes the update path.
  Result<void> project(const test::RunRow& row) {
    lib.exec("DELETE FROM cloud_agent_runs WHERE run_id='" + row.run_id + "';");
    test::insert_run(lib, row);
    return project_agent_run(lib.db(), test::load_run(lib, row.run_id));
  }
  CanvasNode node(const std::string& id) {
    auto conn = lib.db().lock();
    auto n = get_canvas_node(conn, id);
    EXPECT_TRUE(n && *n) << id;
    // A missing card has already been recorded as a failure above; the empty node lets the test go
    // on without dereferencing nothing.
    return n && *n ? **n : CanvasNode{};
  }
  std::string status_of(const std::string& id) {
    return lib.text("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes WHERE id='" +
                    id + "'");
  }
  test::TestLibrary lib;
};

TEST_F(RunProjection, RunsOutsideACanvasDrawNothing) {
  // Each row lacks one of launch, thread and project and keeps the defaults for the other two. Any
  // one gap is enough to skip drawing, and the skip counts as success, not as an error.
  for (auto row : {test::RunRow{.launch_id = std::nullopt}, test::RunRow{.thread_id = std::nullopt},
                   test::RunRow{.project_id = std::nullopt}}) {
    ASSERT_TRUE(project(row).has_value());
  }
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='agent_group'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thread_agent_links"), 0);
}

TEST_F(RunProjection, DrawsTheGroupBesideThePrompt) {
  // Both snapshot values need tidying: progress 250 is capped to 100 in the payload, and the step
  // "  draw  " loses its surrounding blanks.
  auto out = project({.status = "succeeded",
                      .snapshot_json = R"({"run":{"progress":250,"current_step":"  draw  "}})"});
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  const auto prompt = node(kPrompt);
  const auto group = node(kRunGroup);
  EXPECT_EQ(group.x, prompt.x + 332);
  EXPECT_EQ(group.y, prompt.y - 18);
  EXPECT_EQ(group.width, 286);
  EXPECT_EQ(group.height, 184);
  EXPECT_EQ(group.z_index, prompt.z_index + 1);
  EXPECT_EQ(group.thread_id, "t1");
  // Compared as text, so the order of the keys counts too. Facts the snapshot does not give are
  // written as null or as an empty list instead of being left out.
  EXPECT_EQ(group.payload_json,
            R"({"schema_version":1,"run_id":"r1","conversation_id":"conv1","skill_id":)"
            R"("quorvelle-unified-agent","status":"succeeded","agent_runtime":null,"current_step":)"
            R"("draw","progress":100,"budget_credits":null,"actual_credits":null,)"
            R"("visual_profile":null,"events":[],"approvals":[],"clarifications":[],)"
            R"("artifacts":[]})");
  // Reads the edge as one string, kind:ordinal:from>to, which pins its direction: it leaves the
  // prompt and enters the group.
  EXPECT_EQ(lib.text("SELECT kind||':'||ordinal||':'||from_node_id||'>'||to_node_id FROM "
                     "canvas_edges WHERE id='agent-edge:r1:0:run'"),
            std::string("input:0:") + kPrompt + ">" + kRunGroup);
  EXPECT_EQ(lib.text("SELECT thread_id FROM thread_agent_links WHERE run_id='r1'"), "t1");
  // Projecting a run also copies its status onto the prompt card, not just onto the group.
  EXPECT_EQ(status_of(kPrompt), "succeeded");
}

TEST_F(RunProjection, LaterProjectionsOnlyReplaceThePayload) {
  ASSERT_TRUE(project({}).has_value());
  // Stands in for a user who has moved the group and hidden both cards; the next projection must
  // not undo either.
  lib.exec(
      "UPDATE canvas_nodes SET x=-40,y=-50,hidden_at=7 WHERE id='agent-group:r1:0:0';"
      "UPDATE canvas_nodes SET hidden_at=7 WHERE id='agent-prompt:L1:0:0';");
  // The snapshot is valid JSON but an array, so it has no run object to read. The projection still
  // succeeds, taking the status from the run's own column.
  auto out = project({.status = "failed", .snapshot_json = "[1]"});
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  const auto group = node(kRunGroup);
  EXPECT_EQ(group.x, -40);
  EXPECT_EQ(group.y, -50);
  EXPECT_EQ(group.hidden_at, 7);
  EXPECT_EQ(lib.text(std::string("SELECT json_extract(payload_json,'$.status') FROM canvas_nodes "
                                 "WHERE id='") +
                     kRunGroup + "'"),
            "failed");
  EXPECT_EQ(status_of(kPrompt), "failed");
  // The second projection reuses the edge of the first instead of adding another.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_edges"), 1);
}

TEST_F(RunProjection, FailuresRollBack) {
  ASSERT_TRUE(project({}).has_value());
  draw("L2", "t2");
  // A non-null archived_at makes t3 an inactive thread, so the second case finds the thread row
  // and is still refused.
  lib.exec(
      "INSERT INTO creative_threads (id,project_id,title,origin,archived_at,created_at,"
      "updated_at) VALUES ('t3','p1','old','direct',50,1,1);");
  // The first case reuses run r1, whose link to t1 outlives the row replaced by project(). Its
  // prompt L2 really lies in t2, so the clash of threads is the sole reason to refuse. The third
  // case names a launch that was never drawn.
  const struct {
    test::RunRow row;
    const char* error;
  } cases[] = {
      {{.thread_id = "t2", .launch_id = "L2"},
       "project canvas: Agent Run already belongs to another thread"},
      {{.run_id = "r2", .thread_id = "t3", .launch_id = "L3"},
       "not found: active creative thread t3 in project p1"},
      {{.run_id = "r2", .launch_id = "L9"}, "not found: agent prompt agent-prompt:L9:0:0"},
  };
  for (const auto& c : cases) {
    auto out = project(c.row);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(text_of(out.error()), c.error);
  }
  // The one link and the one group are those of the projection at the start; none of the three
  // failed calls left a row behind.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM thread_agent_links"), 1);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE kind='agent_group'"), 1);
  EXPECT_EQ(status_of(kPrompt), "running");
}

TEST_F(RunProjection, FinalAssetBecomesTheRunsArtifactCard) {
  // The final result is second in the list, after a stage result, so taking the first picture
  // would give the wrong card.
  const std::string snapshot =
      R"({"artifacts":[{"id":"s1","role":"stage_result","mime":"image/png"},)"
      R"({"id":"f1","role":"final_result","mime":"image/png"}]})";
  auto out = project({.snapshot_json = snapshot, .final_asset_id = "fin"});
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  const auto group = node(kRunGroup);
  const auto card = node("agent-artifact:r1:0:f1");
  // The card stands 358 + 218 = 576 to the right of the group's left edge.
  EXPECT_EQ(card.x, group.x + 358 + 218);
  EXPECT_EQ(card.asset_id, "fin");
  EXPECT_EQ(card.role, CanvasNodeRole::kFinal);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE project_id='p1' AND "
                      "asset_id='fin'"),
            1);
  // The artifact row remembers which card shows it, so the artifact can be traced to its node.
  EXPECT_EQ(lib.text("SELECT node_id FROM cloud_agent_artifact_assets WHERE artifact_id='f1'"),
            "agent-artifact:r1:0:f1");

  // A run without a final_result artifact links its final asset but draws no card for it.
  lib.add_asset_row({.id = "fin2"});
  draw("L2", "t1");
  out = project({.run_id = "r2",
                 .snapshot_json = R"({"artifacts":[{"id":"s2","role":"stage_result",)"
                                  R"("mime":"image/png"}]})",
                 .launch_id = "L2",
                 .final_asset_id = "fin2"});
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id LIKE 'agent-artifact:r2:%'"), 0);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_assets WHERE asset_id='fin2'"), 1);

  // A final asset deleted from the library: the group is still drawn and the call succeeds.
  draw("L3", "t1");
  // Done by hand instead of through project(), because the asset has to vanish between writing the
  // row and projecting it.
  test::insert_run(lib, {.run_id = "r3", .launch_id = "L3", .final_asset_id = "fin2"});
  lib.exec("DELETE FROM assets WHERE id='fin2';");
  auto run = test::load_run(lib, "r3");
  // Set again in memory, so the run names the deleted asset whatever the delete did to the stored
  // column.
  run.final_asset_id = "fin2";
  ASSERT_TRUE(project_agent_run(lib.db(), run).has_value());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM canvas_nodes WHERE id='agent-group:r3:0:0'"), 1);
}

TEST_F(RunProjection, ChineseRunOfManyEventsStaysWithinThePayloadLimit) {
  // Each of these characters takes three bytes in UTF-8, so one event carries 360 + 720 = 1080
  // bytes of text and 96 events over 100,000. The limit is held against size(), which counts
  // bytes, not characters.
  std::string step, summary;
  for (int k = 0; k < 120; ++k) step += "画";
  for (int k = 0; k < 240; ++k) summary += "图";
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < 96; ++i) {
    events.push_back({{"seq", i},
                      {"type", "步骤"},
                      {"step", step},
                      {"display_payload", {{"summary", summary}}}});
  }
  auto out = project({.snapshot_json = nlohmann::json{{"events", events}}.dump()});
  ASSERT_TRUE(out.has_value()) << text_of(out.error());
  const auto payload = node(kRunGroup).payload_json;
  EXPECT_LE(payload.size(), kNodePayloadLimit);
  EXPECT_TRUE(validate_node_payload(CanvasNodeKind::kAgentGroup, payload).has_value());
  // The newest events are the ones kept.
  EXPECT_EQ(nlohmann::json::parse(payload)["events"].back()["seq"], 95);
}

TEST_F(RunProjection, MarkPromptFailed) {
  // Marking a prompt changes the card but must leave the canvas's own time as it was.
  const auto canvas_before = lib.text("SELECT updated_at FROM project_canvases");
  auto marked = mark_agent_prompt_failed(lib.db(), "t1", "L1");
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(*marked);
  EXPECT_EQ(status_of(kPrompt), "failed");
  EXPECT_EQ(lib.text("SELECT updated_at FROM project_canvases"), canvas_before);

  // The result has three outcomes: true when a card was marked, false when the thread holds no
  // such card, and an error when the thread itself does not exist.
  marked = mark_agent_prompt_failed(lib.db(), "t2", "L1");  // the card lies in another thread
  ASSERT_TRUE(marked.has_value());
  EXPECT_FALSE(*marked);
  marked = mark_agent_prompt_failed(lib.db(), "t1", "nope");
  ASSERT_TRUE(marked.has_value());
  EXPECT_FALSE(*marked);
  marked = mark_agent_prompt_failed(lib.db(), "zz", "L1");
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(text_of(marked.error()), "not found: creative thread zz");
}

TEST(AgentRunPick, ChoosesTheFinalPicture) {
  // A fragment without its outer braces, so that a case can put a manifest beside it in one
  // object.
  const std::string images =
      R"("artifacts":[{"id":"v","role":"viewport_screenshot","mime":"image/png"},)"
      R"({"id":"f","role":"full_page_screenshot","mime":"image/png"},)"
      R"({"id":"s","role":"stage_result","mime":"image/png"},)"
      R"({"id":"r","role":"final_result","mime":"image/png"}])";
  // Builds the render manifest from one letter per output, in order: "sv" lists the stage result
  // and then the viewport screenshot. Any letter other than v, f and s becomes the final result.
  auto manifest = [](const std::string& ids) {
    std::string outputs;
    for (char c : ids) {
      const std::string role = c == 'v'   ? "viewport_screenshot"
                               : c == 'f' ? "full_page_screenshot"
                               : c == 's' ? "stage_result"
                                          : "final_result";
      outputs += std::string(outputs.empty() ? "" : ",") + R"({"artifactId":")" + c +
                 R"(","role":")" + role + R"("})";
    }
    return R"("renderManifest":{"outputs":[)" + outputs + "]}";
  };
  // The number in a layout pick is the place in the manifest, not in the artifact list: "svf"
  // gives f at 2, though f is at 1 among the artifacts. A manifest makes a run a layout run even
  // under the general skill. With the layout skill but no manifest nothing is picked, although a
  // final result is there. The ordinary run gives 1 for an artifact listed fourth.
  const struct {
    const char* name;
    std::string skill;
    std::string snapshot;
    std::optional<PickedArtifact> want;
  } cases[] = {
      {"layout: full page first", "", "{" + images + "," + manifest("svf") + "}",
       PickedArtifact{"f", 2, "full_page_screenshot"}},
      {"layout: only a viewport screenshot", "", "{" + images + "," + manifest("sv") + "}",
       PickedArtifact{"v", 1, "viewport_screenshot"}},
      {"layout by skill with neither: the first", "quorvelle-html-layout-render",
       "{" + images + "," + manifest("sr") + "}", PickedArtifact{"s", 0, "stage_result"}},
      {"layout with nothing visible", "quorvelle-html-layout-render", "{" + images + "}",
       std::nullopt},
      {"ordinary run: the final result", "", "{" + images + "}",
       PickedArtifact{"r", 1, "final_result"}},
      {"ordinary run without a final result", "",
       R"({"artifacts":[{"id":"s","role":"stage_result","mime":"image/png"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    agent_runs::CloudAgentRunRecord run;
    run.skill_id = c.skill.empty() ? "quorvelle-unified-agent" : c.skill;
    run.snapshot = nlohmann::json::parse(c.snapshot);
    EXPECT_EQ(pick_layout_render_screenshots(run), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::core::agent_runs
