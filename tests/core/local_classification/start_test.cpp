// Starting a classification: the refusals in their order, what a refusal leaves alone, and the
// reset of an accepted start.
#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/ids.h"

namespace qv::core::local_classification::testing {
namespace {

// Runs the engine's start call through a table of refused requests, then a table of accepted ones,
// then runs limited to one project. The refusal rows plant recognisable values in the status
// record and the two flags and read them back after the call; the accepted rows dirty the same
// state and expect it replaced. Rows share one fixture, so the loops restore or wait out what the
// previous row left before the next start.
const std::string kPlatform = "本地模型包支持 Windows x64、macOS 13.3+（Intel / Apple Silicon）";

TEST_F(EngineTest, RefusalsComeInOrderAndChangeNothing) {
  lib.add_project("p1");
  lib.exec(
      "INSERT INTO tags(id,name,source,classification_enabled) VALUES"
      "('on','开','manual',1),('off','关','manual',0)");
  // Declared outside the table so that a permit taken in an arrange step is still held while start
  // runs.
  AsyncSemaphore::Permit held;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    StartRequest request;
    std::string refusal;
  };
  // Rows with two faults at once fix the order. A missing plan with a held permit gives the
  // platform text, and a held permit without an installed pack gives the busy text. After the
  // permit, a local run checks the pack before the label, while a Qiv run checks the project
  // before the label and does not need the pack.
  const std::vector<Case> cases = {
      {"local run without a plan", [&] { pack->plan.reset(); }, {}, kPlatform},
      {"install without a plan, even with Qiv on",
       [&] { pack->plan.reset(); },
       {.install = true, .use_qiv = true},
       kPlatform},
      {"the platform comes before the permit",
       [&] {
         pack->plan.reset();
         held = classifier->run_permit().try_acquire();
       },
       {},
       kPlatform},
      {"permit held",
       [&] { held = classifier->run_permit().try_acquire(); },
       {.use_qiv = true},
       "已有本地分类或下载任务在运行"},
      {"permit before the pack",
       [&] { held = classifier->run_permit().try_acquire(); },
       {},
       "已有本地分类或下载任务在运行"},
      {"local pack missing", [] {}, {.tag_id = "nope"}, "请先安装本地分类模型"},
      {"project gone before the label",
       [] {},
       {.tag_id = "nope", .use_qiv = true, .project_id = "gone"},
       "项目已不存在"},
      {"label unknown", [] {}, {.tag_id = "nope", .use_qiv = true}, "标签不存在或已停用"},
      {"label disabled", [] {}, {.tag_id = "off", .use_qiv = true}, "标签不存在或已停用"},
      {"label id matched byte for byte",
       [&] { pack->installed = true; },
       {.tag_id = "ON"},
       "标签不存在或已停用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline is set before arrange runs, so a row only has to undo the part it is about.
    pack->plan = RuntimePlan{"cpu.zip", 1};
    pack->installed = false;
    held.release();
    classifier->status().with([](ClassifierStatus& s) {
      s = {};
      s.message = "上一轮";
      s.phase = "complete";
    });
    // An accepted start clears the stop flag and copies automatic_run from the request, and no row
    // here sets that field. Starting both at true makes a write before the refusal visible.
    classifier->stop_requested.store(true);
    classifier->automatic_run.store(true);
    c.arrange();
    EXPECT_EQ(start(c.request), c.refusal);
    EXPECT_EQ(status().message, "上一轮");
    EXPECT_TRUE(classifier->stop_requested.load());
    EXPECT_TRUE(classifier->automatic_run.load());
    // Three rows hold the permit themselves; without this release the count below would be 0 for
    // them.
    held.release();
    EXPECT_EQ(classifier->run_permit().available(), 1u) << "the permit went back";
  }
  EXPECT_TRUE(events->events().empty());

  // With the table gone the label lookup itself fails. That must surface as a database error, not
  // as an unknown label, and the permit must come back on this path too.
  lib.exec("DROP TABLE tags");
  auto broken = start({.tag_id = "on", .use_qiv = true});
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->starts_with("db: ")) << *broken;
  EXPECT_EQ(classifier->run_permit().available(), 1u);
}

TEST_F(EngineTest, AnAcceptedStartResetsTheWholeStatus) {
  // The local row would be refused without an installed pack.
  pack->installed = true;
  pack->vector = true;
  lib.add_project("p1");
  classifier->status().with([](ClassifierStatus& s) {
    s.recent_results.resize(3);
    s.recent_cloud_handoffs.resize(2);
    s.folder_root = "/f";
    s.done = s.total = s.failed = s.qiv_done = s.download_total = 9;
    s.message = s.last_error = s.acceleration = "旧";
    s.vector_installed = true;
    s.current_asset = StatusAsset{};
    s.qiv_progress = QivProgress{};
  });
  classifier->stop_requested.store(true);
  struct Case {
    const char* name;
    StartRequest request;
    std::string phase;
    std::string model;
  };
  // Install wins over use_qiv: the first row sets both and still expects the local model id and
  // the downloading phase.
  const Case cases[] = {
      {"install with Qiv on takes the local id",
       {.install = true, .use_qiv = true, .automatic_run = true},
       "downloading",
       "qwen3.5-0.8b-q4km-f16/b10809/v1"},
      {"Qiv",
       {.use_qiv = true, .project_id = "p1"},
       "loading",
       "qiv-choice-flat-top3-42/cloud-discovery-v8"},
      {"local",
       {.global_scope = file_workspace::FileWorkspaceConfig{}},
       "loading",
       "qwen3.5-0.8b-q4km-f16/b10809/v1"},
  };
  std::string last_run_id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run keeps emitting after the start, so the reset record is found by index: with 4 events
    // already sent, it is sent[4].
    const auto before = events->events().size();
    ASSERT_FALSE(start(c.request));
    EXPECT_FALSE(classifier->stop_requested.load());
    EXPECT_EQ(classifier->automatic_run.load(), c.request.automatic_run);
    // A run still in progress would hold the permit and get the next row refused.
    ASSERT_TRUE(wait_idle());
    const auto sent = events->events();
    ASSERT_GT(sent.size(), before);
    // The first event of the start is the reset record.
    ClassifierStatus reset;
    // The run id cannot be known in advance, so it is taken from the event and then checked for
    // its form and for differing from the previous row's.
    reset.run_id = sent[before].payload["run_id"];
    reset.phase = c.phase;
    reset.model = c.model;
    reset.project_id = c.request.project_id;
    reset.global_scope = c.request.global_scope.has_value();
    reset.busy = true;
    EXPECT_EQ(sent[before].text, classification_status_json(reset).value());
    EXPECT_TRUE(ids::is_ulid(reset.run_id));
    EXPECT_NE(reset.run_id, last_run_id);
    last_run_id = reset.run_id;
    classifier->stop_requested.store(true);
  }
}

TEST_F(EngineTest, AProjectStartClassifiesOnlyItsVisibleAssets) {
  lib.add_project("p1");
  // "hidden" becomes a member but is not visible, and "outside" is visible but never becomes a
  // member, so each of the two conditions excludes one asset.
  for (auto id : {"a", "b", "hidden", "outside"}) add_picture(id);
  lib.exec("UPDATE assets SET library_hidden=1 WHERE id='hidden'");
  for (auto id : {"a", "b", "hidden"}) lib.add_member("p1", id);
  start_and_finish({.use_qiv = true, .pending_only = true, .project_id = "p1"});
  EXPECT_EQ(qiv->seen_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(status().project_id, "p1");
  EXPECT_EQ(status().message, "处理完成");

  // A project whose assets are all hidden: accepted, nothing to classify.
  lib.add_project("p2");
  lib.add_member("p2", "hidden");
  // Cleared so that ids from the first run cannot pass for ids of this one.
  qiv->seen_ids.clear();
  start_and_finish({.use_qiv = true, .pending_only = true, .project_id = "p2"});
  EXPECT_TRUE(qiv->seen_ids.empty());
  EXPECT_EQ(status().phase, "complete");
  EXPECT_EQ(status().total, 0u);
}

}  // namespace
}  // namespace qv::core::local_classification::testing
