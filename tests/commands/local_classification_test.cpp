// The classification run commands and `reclassify_all` through the dispatcher: the status reply
// before any run, the refusals in their order (nothing sent, the permit free again), a start run
// to its end with its events in order, and the run `reclassify_all` asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/classification_status.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/local_classification/classification_start.h"
#include "lib/settings.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
namespace lc = core::local_classification;
using nlohmann::json;

// A platform with a CPU runtime plan of `size` bytes; the pack is installed or not.
class FakePack final : public lc::ModelPack {
 public:
  FakePack(std::uint64_t size, bool installed) : size_(size), installed_(installed) {}
  // A plan is returned whatever `installed_` says. A platform without one is played by leaving the
  // pack pointer null.
  std::optional<lc::RuntimePlan> runtime_cpu_plan() const override {
    lc::RuntimePlan plan;
    plan.size = size_;
    return plan;
  }
  bool local_pack_installed(const fs::path&) const override { return installed_; }
  bool vector_model_installed(const fs::path&) const override { return false; }
  // Finishes at once and leaves `installed_` as it was, so a missing pack stays missing.
  boost::asio::awaitable<std::optional<std::string>> install(const lc::RunEnv&) override {
    co_return std::nullopt;
  }

 private:
  std::uint64_t size_;
  bool installed_;
};

// What the frame handed the pipeline; the job takes every asset up and writes nothing.
struct HandedRun {
  // Holds copies, so the record stays readable after the run it came from is gone.
  std::vector<std::string> asset_ids;
  bool pending_only = false;
  std::optional<std::string> tag_id;
};

// Stands in for either pipeline and remembers what each run was given. Jobs run on the runtime's
// threads while the test reads from its own, hence the mutex around `runs_`.
class RecordingPipeline final : public lc::ClassificationPipeline {
 public:
  boost::asio::awaitable<std::expected<std::unique_ptr<lc::PipelineJob>, std::string>> begin(
      const lc::RunEnv&) override {
    co_return std::make_unique<Job>(*this);
  }
  // Returns a copy taken under the lock, which the caller can sort freely.
  std::vector<HandedRun> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  // Keeps a plain reference to the pipeline and writes into its `runs_`, so the pipeline must
  // outlive the job. The tests hold it by `shared_ptr` until they end.
  class Job final : public lc::PipelineJob {
   public:
    explicit Job(RecordingPipeline& owner) : owner_(owner) {}
    boost::asio::awaitable<lc::PipelineOutcome> classify(lc::PipelineRun& run) override {
      {
        // The inner scope lets go of the lock before the coroutine finishes.
        std::lock_guard lock(owner_.mu_);
        owner_.runs_.push_back({run.asset_ids, run.request.pending_only, run.request.tag_id});
      }
      // No error and everything taken up makes the frame end the run as complete, which the folder
      // test checks.
      co_return lc::PipelineOutcome{.error = std::nullopt, .took_up_all = true};
    }

   private:
    RecordingPipeline& owner_;
  };
  mutable std::mutex mu_;
  std::vector<HandedRun> runs_;
};

class LocalClassificationCommandsTest : public ::testing::Test {
 protected:
  LocalClassificationCommandsTest() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    // `lib_` owns the database, so the deleter does nothing; a normal one would destroy it twice.
    app_.deps->db = std::shared_ptr<db::Database>(&lib_.db(), [](db::Database*) {});
    app_.deps->paths = std::make_shared<core::assets::LibraryPaths>(lib_.paths());
    use_qiv(false);
    // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
  }
  // The destructor's body runs before any member is destroyed, so the runtime is shut down while
  // the app, the dispatcher and the library that its work uses still exist.
  ~LocalClassificationCommandsTest() override { runtime_.shutdown(); }

  // Deps are copied into the handlers at each call, so later changes count.
  void use_qiv(bool on) {
    // Starts from the defaults each time and replaces the whole settings state, so nothing carries
    // over from an earlier call.
    lib::AppSettings settings = lib::default_settings();
    settings.qiv_image_classification_enabled = on;
    app_.deps->settings =
        std::make_shared<lib::SettingsState>(lib_.root() / "settings.json", settings);
  }
  test::CallResult call(const std::string& name, json args = json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.name);
    return out;
  }
  // A run has ended once its last announcement went out.
  bool wait_for_run_end() {
    // Polls because the run goes on after the start command has answered. Only the latest event is
    // looked at, so progress announced earlier does not end the wait. A false result means that
    // the wait ran out.
    return test::eventually([&] {
      const auto names = event_names();
      return !names.empty() && names.back() == "library://assets-changed";
    });
  }
  static json local(bool install, bool pending_only = false) {
    return {{"install", install}, {"pendingOnly", pending_only}};
  }
  bool permit_free() {
    // The permit obtained is a temporary that gives itself back at the end of the statement, so
    // asking does not keep it.
    return static_cast<bool>(app_.deps->classifier->run_permit().try_acquire());
  }

  // The order matters: `dispatcher_` is built from `runtime_` and `app_` and must come after them.
  // `lib_` comes first and so is destroyed last, after those that use its database.
  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
};

TEST_F(LocalClassificationCommandsTest, StatusFillsInTheInstallationFacts) {
  auto status = call("local_classification_status");
  ASSERT_TRUE(status.ok) << status.text;
  // Compared as text, so the fields' order and form are checked along with their values.
  EXPECT_EQ(status.text, test::kIdleClassificationStatus);

  ASSERT_TRUE(call("local_classification_enable", {{"enabled", true}}).ok);
  // Set after registration, yet the next status call sees it.
  app_.deps->classification_peers.pack = std::make_shared<FakePack>(1000, true);
  status = call("local_classification_status");
  ASSERT_TRUE(status.ok) << status.text;
  const json s = status.value();
  EXPECT_EQ(s["supported"], true);
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["enabled"], true);
  // The plan's size is added to a fixed amount: 737,504,352 + 1000 = 737,505,352.
  EXPECT_EQ(s["download_total"], 737'504'352 + 1000);
  // A string is not taken for a boolean. Neither this refusal nor the successful switch announces
  // anything.
  EXPECT_FALSE(call("local_classification_enable", {{"enabled", "yes"}}).ok);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(LocalClassificationCommandsTest, RefusalsComeInOrderAndLeaveEverythingAsItWas) {
  // p1 has to exist so that the case with a missing label gets past the project check.
  lib_.add_project("p1");
  // Most cases have more than one thing wrong, and the refusal that comes back shows which check
  // is made first.
  struct Case {
    const char* what;
    std::shared_ptr<lc::ModelPack> pack;
    bool qiv;
    bool hold_permit;
    std::string command;
    json args;
    std::string_view refusal;
  };
  const auto missing = std::make_shared<FakePack>(10, false);
  const auto installed = std::make_shared<FakePack>(10, true);
  // The platform is checked before the permit, the permit before the project, the pack before the
  // label and the project before the label. With Qiv on, a missing pack is no obstacle unless the
  // call asks to install: "no plan, installing" is refused, while "label gone, global" gets as far
  // as the label.
  const std::vector<Case> cases = {
      {"no plan, local run", nullptr, false, true, "local_classification_start", local(false),
       lc::kPlatformRefusal},
      {"no plan, installing", nullptr, true, false, "local_classification_start", local(true),
       lc::kPlatformRefusal},
      {"no plan, reclassify", nullptr, false, false, "reclassify_all", json::object(),
       lc::kPlatformRefusal},
      {"permit held",
       installed,
       true,
       true,
       "project_classification_start",
       {{"projectId", "gone"}, {"pendingOnly", false}},
       lc::kBusyRefusal},
      {"pack missing",
       missing,
       false,
       false,
       "local_classification_start",
       {{"install", false}, {"pendingOnly", false}, {"tagId", "gone"}},
       lc::kPackMissingRefusal},
      {"project gone",
       nullptr,
       true,
       false,
       "project_classification_start",
       {{"projectId", "gone"}, {"pendingOnly", false}, {"tagId", "gone"}},
       "项目已不存在"},
      {"label gone",
       installed,
       false,
       false,
       "project_classification_start",
       {{"projectId", "p1"}, {"pendingOnly", true}, {"tagId", "gone"}},
       lc::kLabelRefusal},
      {"label gone, global",
       nullptr,
       true,
       false,
       "global_classification_start",
       {{"pendingOnly", false}, {"tagId", "gone"}},
       lc::kLabelRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.deps->classification_peers.pack = c.pack;
    use_qiv(c.qiv);
    AsyncSemaphore::Permit held;
    // Taken from outside to look like a run in progress.
    if (c.hold_permit) held = app_.deps->classifier->run_permit().try_acquire();
    const auto refused = call(c.command, c.args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, json(std::string(c.refusal)).dump());
    // The test's own permit must go first, or the check below would find it taken and blame the
    // command.
    held = {};
    EXPECT_TRUE(permit_free());
    // A refusal must leave the status equal to a new one, so that a later status call does not
    // show a run that never began.
    EXPECT_EQ(app_.deps->classifier->status().copy(), lc::ClassifierStatus{});
    EXPECT_FALSE(app_.deps->classifier->automatic_run.load());
  }
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(LocalClassificationCommandsTest, AStartRunsToItsEndAndThenGivesThePermitBack) {
  // A Qiv run without the Qiv pipeline in this build ends with an error, as a run would.
  use_qiv(true);
  const auto started = call("local_classification_start", local(false, true));
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "null");
  ASSERT_TRUE(wait_for_run_end());

  const auto events = app_.events();
  ASSERT_GE(events.size(), 3u);
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].name, "local-classification://progress") << i;
  }
  EXPECT_EQ(events.front().payload["busy"], true);
  // The closing announcement is last, so the run's final progress record stands just before it.
  const json& last = events[events.size() - 2].payload;
  EXPECT_EQ(last["busy"], false);
  EXPECT_EQ(last["phase"], "error");
  EXPECT_EQ(last["message"], std::string(lc::kClassificationUnavailable));
  // Progress events carry the full record, not just the fields that changed.
  EXPECT_EQ(last.size(), 27u);
  // The permit may come back shortly after the last event, so a single look could be too early.
  EXPECT_TRUE(test::eventually([&] { return permit_free(); }));

  // The ended run's record is what the status shows.
  const auto status = call("local_classification_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.value()["message"], std::string(lc::kClassificationUnavailable));
  EXPECT_EQ(status.value()["run_id"], last["run_id"]);

  // A stop with no run going is accepted and still raises the flag.
  ASSERT_TRUE(call("local_classification_stop").ok);
  EXPECT_TRUE(app_.deps->classifier->stop_requested.load());
}

TEST_F(LocalClassificationCommandsTest,
       ReclassifyAllHandsTheUnobservedAssetsToTheSwitchedPipeline) {
  // Both pipelines record, so the test sees which one was used and also that the other was left
  // alone.
  const auto qiv = std::make_shared<RecordingPipeline>();
  const auto local = std::make_shared<RecordingPipeline>();
  app_.deps->classification_peers.pipelines = {.qiv = qiv, .local = local};
  lib_.add_asset("a1");
  lib_.add_asset("a2");
  use_qiv(true);

  const auto started = call("reclassify_all");
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "null");
  ASSERT_TRUE(wait_for_run_end());
  EXPECT_TRUE(local->runs().empty());
  auto runs = qiv->runs();
  ASSERT_EQ(runs.size(), 1u);
  // Sorted first, because the order in which assets are handed over is not part of what is
  // checked.
  std::ranges::sort(runs[0].asset_ids);
  EXPECT_EQ(runs[0].asset_ids, (std::vector<std::string>{"a1", "a2"}));
  // The run is limited to pending assets. Both assets are new and have no results yet, so both are
  // included.
  EXPECT_TRUE(runs[0].pending_only);
  EXPECT_FALSE(runs[0].tag_id.has_value());
  EXPECT_TRUE(test::eventually([&] { return permit_free(); }));
}

TEST_F(LocalClassificationCommandsTest, FolderStartRefusesThenRunsTheFolderJobToItsEnd) {
  const fs::path folder = lib_.dir() / "outside";
  test::write_photo(folder / "a.jpg", 64, 48, 1);
  // Lies one level down, so it is found only because `recursive` is true.
  test::write_photo(folder / "sub" / "b.png", 48, 64, 2, test::ImageFormat::Png);
  const json args = {
      {"root", folder.string()}, {"recursive", true}, {"pendingOnly", true}, {"tagId", nullptr}};
  // Worded unlike the library starts' refusal.
  {
    // Held only within this block, so the refusal after it cannot come from a busy permit. Qiv is
    // on here so that the pack, not yet set, is not the reason either.
    auto held = app_.deps->classifier->run_permit().try_acquire();
    use_qiv(true);
    EXPECT_EQ(call("folder_classification_start", args).text,
              json("已有分类或下载任务在运行").dump());
  }
  use_qiv(false);
  app_.deps->classification_peers.pack = std::make_shared<FakePack>(10, false);
  EXPECT_EQ(call("folder_classification_start", args).text, json("请先安装本地分类模型").dump());
  EXPECT_TRUE(permit_free());
  // `recursive` and `pendingOnly` are missing, and the call fails instead of assuming values for
  // them.
  EXPECT_FALSE(call("folder_classification_start", {{"root", folder.string()}}).ok);
  EXPECT_TRUE(app_.events().empty());

  const auto qiv = std::make_shared<RecordingPipeline>();
  app_.deps->classification_peers.pipelines = {.qiv = qiv, .local = nullptr};
  use_qiv(true);
  lib_.add_asset("queued");
  // Puts a library asset in the automatic queue. It serves twice: the folder run must not pick it
  // up, and the stop at the end must not remove it.
  lib_.exec("INSERT INTO local_auto_classification_pending VALUES('queued')");
  const auto started = call("folder_classification_start", args);
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(started.text, "null");
  // A folder run closes with its own event, so `wait_for_run_end`, which looks for the library's,
  // does not fit here.
  ASSERT_TRUE(test::eventually([&] {
    const auto names = event_names();
    return !names.empty() && names.back() == "folder-classification://changed";
  }));
  const auto events = app_.events();
  EXPECT_EQ(events.front().payload["phase"], "scanning");
  const json& last = events[events.size() - 2].payload;
  EXPECT_EQ(last["phase"], "complete");
  EXPECT_EQ(last["message"], "文件夹分类完成");
  EXPECT_EQ(last["busy"], false);
  EXPECT_EQ(last["folder_root"], folder.string());
  // The run got the folder's own pictures, not the library's asset.
  auto runs = qiv->runs();
  ASSERT_EQ(runs.size(), 1u);
  // One for a.jpg and one for sub/b.png.
  EXPECT_EQ(runs[0].asset_ids.size(), 2u);
  EXPECT_TRUE(std::ranges::find(runs[0].asset_ids, "queued") == runs[0].asset_ids.end());
  EXPECT_TRUE(test::eventually([&] { return permit_free(); }));

  // After a folder run a stop leaves the library's automatic queue alone.
  ASSERT_TRUE(call("local_classification_stop").ok);
  EXPECT_EQ(lib_.text("SELECT count(*) FROM local_auto_classification_pending"), "1");
}

}  // namespace
}  // namespace qv::commands
