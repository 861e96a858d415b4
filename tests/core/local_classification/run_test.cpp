// The run frame and the task around it, driven by a scripted pipeline: the preamble's order,
// selection and clearing, the label job's end rule, the final status table and the event order.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "engine_fixture.h"

namespace qv::core::local_classification::testing {
namespace {

// Covers two layers of the engine. RunTest calls run_local_classification directly, so a test sets
// the classifier's flags itself and gets back the outcome, empty or an error text. The tests on
// EngineTest go through the engine's start, wait until it is idle and then read the final status
// and the recorded events. In both, the scripted pipelines take their errors, stops and per-asset
// failures from script_ and record what reached them in seen_ids and begun. Scripts, flags and
// rows must be in place before the call, and the loops over cases reset what an earlier case left
// behind.
class RunTest : public EngineTest {
 protected:
  // Runs the frame alone, as the task would, and returns its outcome.
  std::optional<std::string> run_frame(ClassificationRunRequest request) {
    auto env = engine().env;
    // The pointers are read at call time, so a test that resets `qiv` or `local` first runs the
    // frame with that slot empty.
    ClassificationPipelines pipelines{.qiv = qiv, .local = local};
    auto done = boost::asio::co_spawn(
        runtime.task_executor(),
        [](RunEnv env, ClassificationPipelines p,
           ClassificationRunRequest r) -> boost::asio::awaitable<std::optional<std::string>> {
          co_return co_await run_local_classification(env, p, std::move(r));
        }(env, pipelines, std::move(request)),
        boost::asio::use_future);
    // Blocks the test thread until the frame has ended and rethrows an exception that escaped it.
    // Everything the run wrote can be read without further waiting.
    return done.get();
  }
  void add_job(const std::string& tag) {
    lib.exec("INSERT INTO local_label_jobs(tag_id) VALUES('" + tag + "')");
  }
};

TEST_F(RunTest, TheQivContextComesBeforeAnyDatabaseRead) {
  // With the table gone, any read of it fails with a "db: " text, so the error that comes back
  // tells which step ran first.
  lib.exec("DROP TABLE local_classification_state");
  // The pipeline's own text comes back instead of a database error, so its beginning was reached
  // before the failing read.
  qiv->script_.begin_error = "请先登录 Quorvelle 账号再使用云端分类";
  EXPECT_EQ(run_frame({.use_qiv = true}), "请先登录 Quorvelle 账号再使用云端分类");
  // The local pipeline begins only after the preamble: the revision read fails first.
  auto local_run = run_frame({.use_qiv = false});
  ASSERT_TRUE(local_run);
  EXPECT_TRUE(local_run->starts_with("db: ")) << *local_run;
  // The count of begun local pipelines is still zero, so the failed read ended the run before the
  // pipeline was touched.
  EXPECT_EQ(local->begun.load(), 0);
}

TEST_F(RunTest, MissingPipelinesEndTheRunUnavailable) {
  // With a picture present, the missing pipeline has to be what ends the run, not an empty
  // selection.
  add_picture("a");
  qiv.reset();
  local.reset();
  EXPECT_EQ(run_frame({.use_qiv = true}), "本地分类暂不可用");
  EXPECT_EQ(run_frame({.use_qiv = false, .pending_only = true}), "本地分类暂不可用");
}

TEST_F(RunTest, SelectionFlagsFollowTheStarter) {
  for (auto id : {"seen", "fresh", "queued"}) add_picture(id);
  // The model text decides whether an observation counts as this classifier's own; with a
  // different one, "seen" would still be pending.
  lib.exec("INSERT INTO local_visual_observations VALUES('seen','" +
           std::string("qiv-choice-flat-top3-42/cloud-discovery-v8") + "','x',1)");
  lib.exec("INSERT INTO tags(id,name,source) VALUES('t','猫','manual')");
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    ClassificationRunRequest request;
    bool automatic;
    Ids ids;
  };
  // The expected order is the order of selection, which differs from the order of insertion:
  // "seen" was added first and comes last.
  const Ids all = {"fresh", "queued", "seen"};
  // A label overrides pending_only, because pictures observed earlier have not been asked about
  // that label. In the filter case "elsewhere" matches no picture and is ignored, and the result
  // follows the selection, not the set.
  const Case cases[] = {
      {"pending only leaves out what this classifier observed",
       {.use_qiv = true, .pending_only = true},
       false,
       {"fresh", "queued"}},
      {"a label looks at everything",
       {.tag_id = "t", .use_qiv = true, .pending_only = true},
       false,
       all},
      {"an automatic run takes only the queue",
       {.use_qiv = true, .pending_only = true},
       true,
       {"queued"}},
      {"the filter keeps the selection's order",
       {.use_qiv = true,
        .pending_only = true,
        .asset_filter = std::unordered_set<std::string>{"queued", "fresh", "elsewhere"}},
       false,
       {"fresh", "queued"}},
  };
  // The switch and the queue row are there for all cases, so it is the automatic flag alone that
  // limits the selection to "queued".
  lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1");
  lib.exec("INSERT INTO local_auto_classification_pending VALUES('queued')");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied between cases, so that the ids compared come from this case's run.
    qiv->seen_ids.clear();
    classifier->automatic_run.store(c.automatic);
    EXPECT_EQ(run_frame(c.request), std::nullopt);
    EXPECT_EQ(qiv->seen_ids, c.ids);
    EXPECT_EQ(status().total, c.ids.size());
    // The frame writes this text before it hands over, and the scripted pipeline leaves it as it
    // is.
    EXPECT_EQ(status().message, "正在准备 Qiv 图片判断");
  }
}

TEST_F(RunTest, AFullRunClearsOldLocalResultsOnlyAfterAStopCheck) {
  add_picture("plain");
  add_picture("manual");
  lib.exec("INSERT INTO tags(id,name,source) VALUES('t','猫','manual')");
  // One local and one manual assignment of the same label: the clearing has to tell them apart by
  // origin.
  lib.exec(
      "INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('plain','t','local'),"
      "('manual','t','manual')");
  const auto rows = [&] { return lib.count("SELECT COUNT(*) FROM asset_tags"); };

  // A stop that is already set ends the run before the clearing: both rows stay, no pipeline
  // begins and no event is sent, and the outcome is still not an error.
  classifier->stop_requested.store(true);
  EXPECT_EQ(run_frame({.use_qiv = false}), std::nullopt);
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(local->begun.load(), 0);
  EXPECT_TRUE(events->events().empty());
  classifier->stop_requested.store(false);

  EXPECT_EQ(run_frame({.use_qiv = false, .pending_only = true}), std::nullopt);
  EXPECT_EQ(rows(), 2) << "a pending-only run clears nothing";

  // Read right before the full run, so the increase by one checked below comes from that run's
  // clearing.
  const auto revision = lib.count("SELECT revision FROM local_classification_state");
  EXPECT_EQ(run_frame({.use_qiv = false}), std::nullopt);
  EXPECT_EQ(rows(), 1) << "the local row went, the manual one stayed";
  // "plain" lost its local row and is selected again, while "manual" is settled by hand and left
  // out.
  EXPECT_EQ(local->seen_ids, std::vector<std::string>{"plain"}) << "manual assets are not redone";
  EXPECT_EQ(local->seen_revision, revision + 1) << "the pipeline goes on with the new revision";
  EXPECT_EQ(status().message, "正在加载标签发现模型");
  // Clearing is announced before the preparing text.
  auto sent = events->events();
  auto changed =
      std::ranges::find_if(sent, [](auto& e) { return e.name == "library://assets-changed"; });
  ASSERT_NE(changed, sent.end());
  // The search starts at the announcement found above, not at the beginning, so finding the text
  // proves that it came later.
  EXPECT_NE(std::find_if(changed, sent.end(),
                         [](auto& e) {
                           // The key is checked before it is read, because not every event's
                           // payload has to carry a message.
                           return e.payload.contains("message") &&
                                  e.payload["message"] == "正在加载标签发现模型";
                         }),
            sent.end());
}

TEST_F(RunTest, AFullRunOverManualAssetsOnlyDoesNothing) {
  add_picture("manual");
  lib.exec("INSERT INTO tags(id,name,source) VALUES('t','猫','manual')");
  lib.exec("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('manual','t','manual')");
  // There is no local row to clear, so the library is not announced, and the selection is empty,
  // so the pipeline sees no picture.
  EXPECT_EQ(run_frame({.use_qiv = true}), std::nullopt);
  EXPECT_EQ(events->count("library://assets-changed"), 0u);
  EXPECT_EQ(status().total, 0u);
  EXPECT_EQ(qiv->seen_ids.size(), 0u);
}

// Counts the saves and answers each with the chosen error, or with success while `error` is empty.
// A plain int is enough, because the test reads it after run_frame has returned.
class RecordTarget final : public FolderRecordTarget {
 public:
  std::optional<std::string> error;
  int saves = 0;
  std::optional<std::string> save() override {
    ++saves;
    return error;
  }
};

TEST_F(RunTest, AFolderRunSavesItsRecordInsteadOfAnnouncingTheLibrary) {
  add_picture("a");
  lib.exec("INSERT INTO tags(id,name,source) VALUES('t','猫','manual')");
  // A local assignment gives the full run something to clear, and the clearing is what triggers
  // the save.
  lib.exec("INSERT INTO asset_tags(asset_id,tag_id,origin) VALUES('a','t','local')");
  auto target = std::make_shared<RecordTarget>();
  target->error = "文件夹记录无法保存";
  // The failed save ends the run, and its text becomes the run's outcome.
  EXPECT_EQ(run_frame({.use_qiv = true, .folder_record = target}), "文件夹记录无法保存");
  EXPECT_EQ(target->saves, 1);
  // The clearing is not rolled back when the record cannot be saved.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM asset_tags"), 0) << "the clearing stays";
  // The record takes the place of the library announcement even when saving it fails.
  EXPECT_EQ(events->count("library://assets-changed"), 0u);
}

// The job row is removed if all selected pictures were handled without failure and nothing
// restricted or cut short the run; otherwise it stays, so the label can be run again.
TEST_F(RunTest, ALabelJobFinishesOnlyWhenEverythingHeld) {
  add_picture("a");
  add_picture("b");
  lib.exec("INSERT INTO tags(id,name,source) VALUES('t','猫','manual')");
  struct Case {
    const char* name;
    Script script;
    bool filtered;
    bool finished;
  };
  // With two pictures, yield_after = 1 leaves one untouched, whereas stop_after = 2 stops after
  // both are done. The job stays in both cases, so a late stop counts as well.
  const Case cases[] = {
      {"clean", {}, false, true},
      {"restricted by a filter", {}, true, false},
      {"gave way to an explorer analysis", {.yield_after = 1}, false, false},
      {"stopped at the end", {.stop_after = 2}, false, false},
      {"a failed asset",
       {.note =
            [](const std::string& id) {
              return id == "b" ? std::optional<std::string>("坏") : std::nullopt;
            }},
       false,
       false},
      {"a folder record error", {.folder_record_failed = true}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib.exec("DELETE FROM local_label_jobs");
    add_job("t");
    // The failure count lives in the status, so a count left by an earlier case would keep this
    // case's job from finishing.
    classifier->status().with([](ClassifierStatus& s) { s = {}; });
    // The stopping case leaves this flag set, and the frame does not clear it for a direct caller.
    classifier->stop_requested.store(false);
    qiv->script_ = c.script;
    ClassificationRunRequest request{.tag_id = "t", .use_qiv = true};
    // The filter names both pictures, so the work is the same as in the clean case; the mere
    // presence of a filter is what keeps the job.
    if (c.filtered) request.asset_filter = std::unordered_set<std::string>{"a", "b"};
    // All cases end without a run error, so the job's fate cannot be read from the outcome.
    EXPECT_EQ(run_frame(std::move(request)), std::nullopt);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM local_label_jobs"), c.finished ? 0 : 1);
  }

  // Nothing selected: the job is done at once, but not for a restricted scope.
  lib.exec("DELETE FROM assets");
  // Drops the script of the last case, whose job is still in the table and serves both calls
  // below.
  qiv->script_ = {};
  classifier->stop_requested.store(false);
  EXPECT_EQ(
      run_frame(
          {.tag_id = "t", .use_qiv = true, .asset_filter = std::unordered_set<std::string>{}}),
      std::nullopt);
  // An empty filter is still a filter: the optional is set, so the run counts as restricted and
  // the job stays.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM local_label_jobs"), 1);
  EXPECT_EQ(run_frame({.tag_id = "t", .use_qiv = true}), std::nullopt);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM local_label_jobs"), 0);
}

TEST_F(RunTest, APerAssetFailureNeverEndsTheRun) {
  // "a" is handled first and fails, so the other two show that the run goes on after a failure.
  for (auto id : {"a", "b", "c"}) add_picture(id);
  qiv->script_.note = [](const std::string& id) {
    return id == "a" ? std::optional<std::string>("判断失败") : std::nullopt;
  };
  EXPECT_EQ(run_frame({.use_qiv = true, .pending_only = true}), std::nullopt);
  // The failed picture is counted as done as well, and it has its own entry among the recent
  // results.
  EXPECT_EQ(status().done, 3u);
  EXPECT_EQ(status().failed, 1u);
  EXPECT_EQ(status().recent_results.size(), 3u);
}

// ---- the task ----

class GlobalFake final : public GlobalPreparer {
 public:
  // Default-constructed, this holds an empty result and thus means success; a failure has to be
  // set as unexpected.
  std::expected<GlobalPreparationResult, std::string> result;
  // When set, prepare() raises the stop flag on this classifier while it runs and still returns
  // its result, like a stop arriving halfway through.
  std::shared_ptr<LocalClassifier> stop_while_preparing;
  std::expected<GlobalPreparationResult, std::string> prepare(
      const file_workspace::FileWorkspaceConfig&,
      const std::function<void(std::string_view)>& report) override {
    report("正在读取全局素材位置");
    if (stop_while_preparing) stop_while_preparing->stop_requested.store(true);
    return result;
  }
};

TEST_F(EngineTest, TheTaskEndsWithItsFinalStatusThenTheLibraryThenThePermit) {
  add_picture("a");
  add_picture("b");
  start_and_finish({.use_qiv = true, .pending_only = true});
  const auto sent = events->events();
  // Fatal on purpose: the lines below index from the end and need at least two events.
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ(sent.front().payload["phase"], "loading");
  EXPECT_EQ(sent.back().name, "library://assets-changed");
  // The last progress event comes right before the library announcement, so a page that reloads on
  // the announcement already has the final status.
  const auto& last = sent[sent.size() - 2];
  EXPECT_EQ(last.name, "local-classification://progress");
  EXPECT_EQ(last.payload["phase"], "complete");
  EXPECT_EQ(last.payload["busy"], false);
  EXPECT_EQ(last.payload["message"], "处理完成");
  // The current picture is cleared in the final event, though the counts remain.
  EXPECT_TRUE(last.payload["current_asset"].is_null());
  EXPECT_EQ(last.payload["done"], 2);
  // Installation facts stay false in every event.
  for (const auto& s : progress()) {
    EXPECT_FALSE(s.supported || s.installed || s.enabled || s.vector_supported ||
                 s.vector_installed);
  }
}

TEST_F(EngineTest, FinalStatusTable) {
  for (auto id : {"a", "b", "c"}) add_picture(id);
  // "b" and "c" fail and "a" succeeds, which gives the count of 2 in the expected messages.
  const auto fail_two = [](const std::string& id) {
    return id != "a" ? std::optional<std::string>("坏") : std::nullopt;
  };
  auto global = std::make_shared<GlobalFake>();
  struct Case {
    const char* name;
    StartRequest request;
    Script script;
    std::function<void()> arrange;
    std::string phase;
    std::string message;
    bool pauses = false;
  };
  // Each row gives the start request, the script and the expected end. A stop outranks a run
  // error, and a run error outranks the failure count. For automatic runs, failures or an error
  // also add the pause text and turn the switch off.
  const std::vector<Case> cases = {
      {"clean", {.use_qiv = true, .pending_only = true}, {}, [] {}, "complete", "处理完成"},
      {"two failed",
       {.use_qiv = true, .pending_only = true},
       {.note = fail_two},
       [] {},
       "complete",
       "处理完成，2 张未完成；可重试未识别素材"},
      {"automatic and clean keeps the switch",
       {.use_qiv = true, .pending_only = true, .automatic_run = true},
       {},
       [&] {
         lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1");
         // An automatic run draws from the queue alone, so the pictures have to be queued for it
         // to have work.
         lib.exec("INSERT INTO local_auto_classification_pending SELECT id FROM assets");
       },
       "complete",
       "处理完成"},
      {"a run error",
       {.use_qiv = true, .pending_only = true},
       {.run_error = "判断服务不可用"},
       [] {},
       "error",
       "判断服务不可用"},
      {"automatic with failures pauses",
       {.use_qiv = true, .pending_only = true, .automatic_run = true},
       {.note = fail_two},
       [&] {
         lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1");
         // OR IGNORE, because pictures may still be queued from an earlier case and a plain insert
         // would then fail on a duplicate.
         lib.exec("INSERT OR IGNORE INTO local_auto_classification_pending SELECT id FROM assets");
       },
       "complete",
       "处理完成，2 张未完成；可重试未识别素材；自动处理已暂停",
       true},
      {"automatic with an error pauses",
       {.use_qiv = true, .pending_only = true, .automatic_run = true},
       {.run_error = "判断服务不可用"},
       [&] {
         lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1");
         lib.exec("INSERT OR IGNORE INTO local_auto_classification_pending SELECT id FROM assets");
       },
       "error",
       "判断服务不可用；自动处理已暂停",
       true},
      {"stopped",
       {.use_qiv = true, .pending_only = true},
       {.stop_after = 1},
       [] {},
       "stopped",
       "已停止，已完成的结果已保留"},
      {"stopped after an error drops the error",
       {.use_qiv = true, .pending_only = true},
       {.run_error = "坏", .stop_after = 1},
       [] {},
       "stopped",
       "已停止，已完成的结果已保留"},
      {"installed", {.install = true}, {}, [] {}, "complete", "本地模型已安装"},
      {"install failed",
       {.install = true},
       {},
       [&] { pack->install_error = "下载文件校验失败，请重新安装本地模型"; },
       "error",
       "下载文件校验失败，请重新安装本地模型"},
      {"global without its preparation in this build",
       {.use_qiv = true, .global_scope = file_workspace::FileWorkspaceConfig{}},
       {},
       [] {},
       "error",
       "本地分类暂不可用"},
      {"global with three unreadable places",
       {.use_qiv = true,
        .pending_only = true,
        .global_scope = file_workspace::FileWorkspaceConfig{}},
       {},
       [&] {
         // All three pictures succeed in the run itself; the 3 in the message comes from the
         // preparation's failed_files.
         global->result = GlobalPreparationResult{.failures = {"/x：拒绝", "/y：拒绝", "/z：拒绝"},
                                                  .failed_files = 3,
                                                  .asset_ids = {"a", "b", "c"}};
       },
       "complete",
       "处理完成，3 张未完成；可重试未识别素材"},
      {"global with reasons only",
       {.use_qiv = true,
        .pending_only = true,
        .global_scope = file_workspace::FileWorkspaceConfig{}},
       {},
       [&] {
         // A reason without a failed file count: there is no number to report, so the message
         // points to the reasons instead.
         global->result = GlobalPreparationResult{.failures = {"/x：拒绝"}, .asset_ids = {"a"}};
       },
       "complete",
       "处理完成，部分位置未能读取，详见下方原因"},
      {"global preparation failed",
       {.use_qiv = true, .global_scope = file_workspace::FileWorkspaceConfig{}},
       {},
       [&] { global->result = std::unexpected(std::string("读取位置失败")); },
       "error",
       "读取位置失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and one set of fakes, so the switch, the install error, the
    // preparation result and the script are set back before each case.
    lib.exec("UPDATE local_classification_state SET enabled=0 WHERE id=1");
    pack->install_error.reset();
    global->result = GlobalPreparationResult{};
    qiv->script_ = c.script;
    // Runs after the resets, which would otherwise undo what the case arranges.
    c.arrange();
    // The blank after "with" matters: "global without its preparation in this build" also starts
    // with "global with", and it has to run without the fake.
    const bool needs_global = std::string(c.name).starts_with("global with ") ||
                              std::string(c.name) == "global preparation failed";
    auto e = engine();
    if (needs_global) e.peers.global = global;
    // The loop does not clear the stop flag, so the cases after the stopped ones also show that a
    // new start does.
    ASSERT_FALSE(start_local_classification(e, c.request));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(status().phase, c.phase);
    EXPECT_EQ(status().message, c.message);
    EXPECT_FALSE(status().busy);
    // A paused run has turned the automatic switch off in the database; an automatic run that
    // ended clean must have left it on.
    if (c.pauses) {
      EXPECT_EQ(lib.count("SELECT enabled FROM local_classification_state"), 0);
    } else if (c.request.automatic_run) {
      EXPECT_EQ(lib.count("SELECT enabled FROM local_classification_state"), 1);
    }
  }
}

TEST_F(EngineTest, GlobalPreparationCountsAndStops) {
  add_picture("a");
  auto global = std::make_shared<GlobalFake>();
  // Three unreadable files and one usable picture: the failures count towards the total and as
  // done, so 3 + 1 = 4 for both, with 3 failed.
  global->result = GlobalPreparationResult{
      .failures = {"/x：拒绝", "/y：拒绝", "/z：拒绝"}, .failed_files = 3, .asset_ids = {"a"}};
  auto e = engine();
  e.peers.global = global;
  ASSERT_FALSE(
      start_local_classification(e, {.use_qiv = true,
                                     .pending_only = true,
                                     .global_scope = file_workspace::FileWorkspaceConfig{}}));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status().total, 4u);
  EXPECT_EQ(status().done, 4u);
  EXPECT_EQ(status().failed, 3u);
  // All reasons are kept, joined in their original order.
  EXPECT_EQ(status().last_error, "/x：拒绝；/y：拒绝；/z：拒绝");
  EXPECT_TRUE(status().global_scope);
  const auto sent = events->events();
  EXPECT_TRUE(std::ranges::any_of(sent, [](auto& ev) {
    return ev.payload.contains("message") && ev.payload["message"] == "正在读取全局素材位置";
  }));

  // A stop while preparing skips the run, keeps the counts and ends stopped.
  qiv->seen_ids.clear();
  // The same engine parts are started again, now with a preparer that sets the stop flag before it
  // returns.
  global->stop_while_preparing = classifier;
  ASSERT_FALSE(
      start_local_classification(e, {.use_qiv = true,
                                     .pending_only = true,
                                     .global_scope = file_workspace::FileWorkspaceConfig{}}));
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(qiv->seen_ids.empty());
  EXPECT_EQ(status().failed, 3u);
  // With the run skipped, the picture is not added, so the total is just the three preparation
  // failures.
  EXPECT_EQ(status().total, 3u);
  EXPECT_EQ(status().phase, "stopped");
}

TEST_F(EngineTest, AStopDuringAJudgementMarksItUnwritten) {
  add_picture("a");
  add_picture("b");
  qiv->script_.stop_after = 1;
  // Describes a judge still at work on "b" when the stop arrives after the first picture, so the
  // end of the task finds an open progress entry.
  qiv->script_.judging_when_stopped = StatusAsset{.id = "b", .name = "b", .position = 2};
  start_and_finish({.use_qiv = true, .pending_only = true});
  EXPECT_EQ(status().phase, "stopped");
  EXPECT_EQ(status().current_asset, std::nullopt);
  ASSERT_TRUE(status().qiv_progress);
  // The entry is kept and its message rewritten, whereas the current picture is cleared.
  EXPECT_EQ(status().qiv_progress->message, "已停止；此图未完成的结果未写入");
}

TEST_F(EngineTest, FailedEmissionsStillEndTheTask) {
  add_picture("a");
  // Makes sending fail while the events are still recorded, so their order can be checked all the
  // same.
  events->fail_emits = true;
  start_and_finish({.use_qiv = true, .pending_only = true});
  EXPECT_EQ(status().phase, "complete");
  // The announcement is attempted even though the progress events before it failed.
  EXPECT_EQ(events->events().back().name, "library://assets-changed");
}

}  // namespace
}  // namespace qv::core::local_classification::testing
