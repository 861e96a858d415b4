// The folder job from its start to its last event: the start's refusals and status, the scan and
// the Qiv run on the folder's own database against the fake "qiv-proxy", the record saved as
// results arrive, and how the job ends (complete, stopped, the lock or a save failing).
#include "core/folder_classification/folder_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/file_workspace/moves.h"
#include "core/folder_classification/folder_record.h"
#include "core/local_classification/qiv_pipeline.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "support/ids.h"
#include "support/json_write.h"

namespace qv::core::folder_classification::job_test {
namespace {
namespace fs = std::filesystem;
namespace lc = local_classification;
namespace asio = boost::asio;
using nlohmann::json;
namespace json_io = qv::json;
using namespace std::chrono_literals;

// Real pictures from Debian's desktop-base package. SetUp skips the tests where they are not
// installed.
const fs::path kJoy = "/usr/share/desktop-base/joy-theme/grub/grub-4x3.png";
const fs::path kLines = "/usr/share/desktop-base/lines-theme/login/sddm-preview.jpg";
const std::string kQivPath = test::CloudAccount::function_path("qiv-proxy");
const std::string kProgress = "local-classification://progress";
const std::string kChanged = "folder-classification://changed";

// Collects events emitted by the job while the test thread waits on them. The mutex guards the
// list, and readers get a copy, so a test can walk its events while the job is still adding more.
class Recorder final : public lc::ClassifierEvents {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The progress record comes as its written text.
    auto values = payload.is_binary()
                      ? nlohmann::ordered_json::parse(json_io::write_compact(payload).value_or("?"))
                      : payload;
    // The payload is converted before the lock is taken, so parsing does not hold up readers. Text
    // that could not be written becomes "?", which is not JSON, so the parse throws instead of
    // recording a wrong event.
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(values)});
    cv_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits for a job's last two events after the first `from`: the final status (not busy), then
  // the folder's change.
  bool wait_for_end(std::size_t from) const {
    std::unique_lock lock(mu_);
    // The predicate searches again from `from` at each wake-up, so an ending that came before the
    // wait began is found too. The bound i + 1 < size keeps the pair in range: with a final status
    // as the newest event it goes on waiting for the change after it.
    return cv_.wait_for(lock, 60s, [&] {
      for (std::size_t i = from; i + 1 < events_.size(); ++i) {
        // The events are const here, so operator[] cannot add a missing member: a progress payload
        // has to carry "busy" for this lookup to be valid.
        if (events_[i].name == kProgress && events_[i].payload["busy"] == false &&
            events_[i + 1].name == kChanged) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// A model pack with nothing to offer. Tests set `installed` to get past the start's check for a
// local pack without having a model.
class NoPack final : public lc::ModelPack {
 public:
  bool installed = false;
  std::optional<lc::RuntimePlan> runtime_cpu_plan() const override { return std::nullopt; }
  bool local_pack_installed(const fs::path&) const override { return installed; }
  bool vector_model_installed(const fs::path&) const override { return false; }
  asio::awaitable<std::optional<std::string>> install(const lc::RunEnv&) override {
    co_return std::nullopt;
  }
};

// One enabled label, "猫", chosen for every picture with a classification id.
json judge_match(const json& body, int k) {
  // One criterion is set aside for "no_match"; the others are labels. Two criteria give n = 1, so
  // label_0 gets 0.95 and no_match 0.05. Further labels get 0.0, which keeps the sum at 1.
  const std::size_t n = body["request"]["questions"]["labels"]["criteria"].size() - 1;
  json probabilities = json::object();
  for (std::size_t i = 0; i < n; ++i) probabilities["label_" + std::to_string(i)] = i ? 0.0 : 0.95;
  probabilities["no_match"] = 0.05;
  return {{"answers",
           {{"labels",
             {{"type", "choice"},
              {"confidence", 0.9},
              {"probabilities", probabilities},
              {"choice", "label_0"}}}}},
          {"classification_id", "cls-" + std::to_string(k)}};
}

// Gives each test a library with one label, a folder of three pictures, a fake cloud account and a
// real runtime to run the job on. `judges` counts the verdicts asked for, and `on_judge` lets a
// test step in at that moment.
class FolderJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kJoy) || !fs::exists(kLines)) GTEST_SKIP() << "no Debian wallpapers";
    // Clears the tags a new library may hold, so L1 is the one label on offer and label_0 in a
    // reply means L1.
    lib.exec("DELETE FROM tags");
    lib.exec(
        "INSERT INTO tags(id,name,source,classification_enabled) VALUES('L1','猫','manual',1)");
    fs::create_directories(folder / "sub");
    fs::copy_file(kJoy, folder / "a.png");
    // A second file with the same bytes. The folder is still expected to give three pictures and
    // three verdicts, so equal content is not merged.
    fs::copy_file(kJoy, folder / "same-as-a.png");
    fs::copy_file(kLines, folder / "sub" / "b.jpg");
    account.backend().respond(kQivPath, [this](const test::RecordedRequest& r) {
      const json body = json::parse(r.body);
      if (body["action"] != "judge") {
        return test::ScriptedReply{.body = R"({"status":"undetermined"})"};
      }
      const int k = ++judges;
      // The hook runs before the reply is returned, so what it does to the stop flag or the lock
      // is in place when the job receives this verdict.
      if (on_judge) on_judge(k);
      return test::ScriptedReply{.body = judge_match(body, k).dump()};
    });
  }
  void TearDown() override {
    // The job has to give its permit back before the runtime is shut down under it. TearDown also
    // runs after a skip in SetUp; no job was started then, so the wait is left out.
    if (!::testing::Test::IsSkipped()) EXPECT_TRUE(wait_idle());
    runtime.shutdown();
  }

  // Builds a new engine value for each start, but around the same classifier, event recorder,
  // database and runtime, so the permit and status carry over from one run to the next. The local
  // pipeline is null, which a later test relies on.
  lc::ClassificationEngine engine() {
    return {.env = {.classifier = classifier,
                    .events = events,
                    .db = lib.shared(),
                    .paths = std::make_shared<assets::LibraryPaths>(lib.paths())},
            .peers = {.pack = pack,
                      .pipelines = {.qiv = lc::make_qiv_pipeline(
                                        {account.access(), nullptr,
                                         [](std::chrono::seconds) -> asio::awaitable<void> {
                                           // The wait hook finishes at once, so a pause the
                                           // pipeline asks for through it takes no real time.
                                           co_return;
                                         }}),
                                    .local = nullptr},
                      .global = nullptr},
            .runtime = &runtime};
  }
  std::optional<std::string> start(FolderStartRequest request) {
    return start_folder_classification(engine(), std::move(request));
  }
  // Starts over `folder` with the Qiv switch on and waits for the job's last event.
  void run(FolderStartRequest request = {}) {
    if (request.root.empty()) request.root = folder.string();
    // These two switches override what the caller passed; a test that needs a local run has to
    // call start() itself.
    request.use_qiv = true;
    request.recursive = true;
    // Taken before the start, because the job may emit events before start() returns. It also
    // keeps the ending of an earlier run from satisfying the wait.
    const std::size_t from = events->size();
    auto refused = start(std::move(request));
    ASSERT_FALSE(refused) << *refused;
    ASSERT_TRUE(events->wait_for_end(from));
    ASSERT_TRUE(wait_idle());
  }
  bool wait_idle() {
    // The permit goes back right after the last event.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // No permit available means a job still holds it. The deadline turns a job that never lets go
    // into a failed check instead of a hang.
    while (classifier->run_permit().available() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  lc::ClassifierStatus status() { return classifier->status().copy(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events->events()) out.push_back(e.name);
    return out;
  }
  std::string record_text() const { return test::read_file(record_file(folder)); }

  test::TestLibrary lib;
  test::ScratchDir dir;
  fs::path folder = dir / "photos";
  std::shared_ptr<lc::LocalClassifier> classifier =
      lc::new_local_classifier(dir / "app" / "local-classification" / "model");
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::shared_ptr<NoPack> pack = std::make_shared<NoPack>();
  test::ScratchDir account_dir;
  // Members are built in the order they are declared, so account_dir has to stay above the account
  // that takes its path, just as dir stays above folder and classifier.
  test::CloudAccount account{account_dir.path()};
  std::atomic<int> judges{0};
  std::function<void(int)> on_judge;
  // Declared last and so destroyed first, while the members that its work may use still exist.
  Runtime runtime{2, 2};
};

TEST_F(FolderJobTest, ClassifiesTheFolderOnItsOwnDatabaseAndSavesAsResultsArrive) {
  run({.pending_only = true});

  const auto all = events->events();
  // Three events at least, so that the first, the last but one and the last looked at below are
  // different ones.
  ASSERT_GE(all.size(), 3u);
  // The start's status, then the run, then the end: the final status and the folder's change.
  const auto& first = all.front().payload;
  EXPECT_EQ(all.front().name, kProgress);
  EXPECT_EQ(first["phase"], "scanning");
  EXPECT_EQ(first["message"], "正在扫描文件夹图片…");
  EXPECT_EQ(first["folder_root"], folder.string());
  EXPECT_EQ(first["model"], "qiv-choice-flat-top3-42/cloud-discovery-v8");
  EXPECT_EQ(first["project_id"], nullptr);
  EXPECT_EQ(first["busy"], true);
  EXPECT_TRUE(ids::is_ulid(first["run_id"].get<std::string>()));
  EXPECT_EQ(all[all.size() - 2].payload["phase"], "complete");
  EXPECT_EQ(all.back().name, kChanged);
  const auto s = status();
  EXPECT_EQ(s.phase, "complete");
  EXPECT_EQ(s.message, "文件夹分类完成");
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.current_asset);
  EXPECT_EQ(s.folder_root, folder.string());
  EXPECT_EQ(s.done, 3u);
  // One save per picture with results, each announced.
  const auto named = names();
  // Three pictures with a save each, plus the change that ends the job, make 4. More are allowed,
  // since the job may also save at other points.
  EXPECT_GE(std::count(named.begin(), named.end(), kChanged), 4);

  const Record record = read_folder_record(folder).value();
  ASSERT_EQ(record.pictures.size(), 3u);
  for (const auto& p : record.pictures) {
    EXPECT_EQ(p.tags, (std::vector<TagPair>{{"L1", "local"}})) << p.path;
    ASSERT_TRUE(p.observation) << p.path;
    EXPECT_EQ(p.observation->model, "qiv-choice-flat-top3-42/cloud-discovery-v8");
  }
  ASSERT_EQ(record.labels.size(), 1u);
  EXPECT_EQ(record.labels[0].provenance->kind, "library");
  EXPECT_FALSE(fs::exists(folder / ".quorvelle" / "classification.lock"));
  // The library itself is untouched.
  EXPECT_EQ(lib.text("SELECT count(*) FROM asset_tags"), "0");
  EXPECT_EQ(judges.load(), 3);

  // Pending only: a second run judges nothing new.
  run({.pending_only = true});
  // The counter is not reset between the runs, so a still standing 3 means no verdict was asked
  // for the second time.
  EXPECT_EQ(judges.load(), 3);
  EXPECT_EQ(status().phase, "complete");
}

TEST_F(FolderJobTest, EndsInTheStatusItsOutcomeCalls) {
  // One way for a job to end: `arrange` prepares it just before the run, and `record_kept` says
  // whether the record on disk must stay byte for byte as it was.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string phase;
    std::string message;  // its beginning
    bool record_kept = true;
  };
  const fs::path lock = folder / ".quorvelle" / "classification.lock";
  const Case cases[] = {
      {"stale lock",
       [&] {
         // The lock exists before the job starts, so the job fails on taking it and asks for no
         // verdict. The record must then be unchanged.
         fs::create_directories(lock.parent_path());
         test::write_file(lock, "left by a crash");
       },
       "error", "无法取得文件夹写入锁："},
      {"stopped while judging",
       [&] { on_judge = [&](int) { classifier->stop_requested.store(true); }; }, "stopped",
       "已停止，已保存的分类记录保留", false},
      {"lock taken away while judging",
       [&] { on_judge = [&](int) { test::write_file(lock, "someone else"); }; }, "error",
       "文件夹写入锁已失效", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the lock and record of the case before; a lock left in place would make the next
    // case end as "stale lock" does.
    fs::remove_all(folder / ".quorvelle");
    test::write_file(record_file(folder), write_folder_record_text(Record{}).value());
    const std::string before = record_text();
    // Cleared before arrange(), which may set a new hook. The other order would wipe out the hook
    // the case has just installed.
    on_judge = nullptr;
    c.arrange();
    const std::size_t seen = events->size();
    run();
    const auto s = status();
    EXPECT_EQ(s.phase, c.phase);
    EXPECT_TRUE(s.message.starts_with(c.message)) << s.message;
    EXPECT_FALSE(s.busy);
    if (c.record_kept) EXPECT_EQ(record_text(), before);
    if (c.name == "stale lock") {
      // Nothing but the start's status and the job's two final events.
      EXPECT_EQ(events->events().size(), seen + 3);
      // The job must not delete or rewrite a lock it did not take, even when it fails because of
      // it.
      EXPECT_EQ(test::read_file(lock), "left by a crash");
    } else if (c.name == "stopped while judging") {
      // What was saved before the stop stays.
      EXPECT_FALSE(fs::exists(lock));
      // The hook raises the stop at the first verdict, yet the record lists all three pictures:
      // stopping does not drop those without a finished result.
      EXPECT_EQ(read_folder_record(folder).value().pictures.size(), 3u);
    }
    // The status keeps the folder after the job.
    EXPECT_EQ(s.folder_root, folder.string());
  }
}

TEST_F(FolderJobTest, StartRefusesABusyEngineAndAMissingPackAndChecksNoFolder) {
  {
    // Holding the permit stands in for a running job. It goes back at the end of this block, so
    // the next refusal is about the pack and not about a busy engine.
    auto permit = classifier->run_permit().try_acquire();
    EXPECT_EQ(start({.root = folder.string(), .use_qiv = true}), "已有分类或下载任务在运行");
  }
  EXPECT_EQ(start({.root = folder.string(), .use_qiv = false}), "请先安装本地分类模型");
  // A refused start must give the permit back, or later starts would be told that a job is
  // running. It emits no event either, so listeners do not see a job that never began.
  EXPECT_EQ(classifier->run_permit().available(), 1u);
  EXPECT_TRUE(events->events().empty());

  // A folder that is not there is the job's to report.
  run({.root = (dir / "gone").string()});
  EXPECT_EQ(status().phase, "error");
  EXPECT_TRUE(status().message.ends_with("(os error 2)")) << status().message;

  // With the pack installed a local run starts; without a local pipeline it ends at once.
  pack->installed = true;
  const std::size_t from = events->size();
  // Calls start() directly because run() would switch Qiv on. The job is accepted, finds the null
  // local pipeline from engine() and still has to send its two ending events and release the
  // permit.
  auto refused = start({.root = folder.string(), .use_qiv = false});
  ASSERT_FALSE(refused) << *refused;
  ASSERT_TRUE(events->wait_for_end(from));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status().phase, "error");
  EXPECT_EQ(status().model, "qwen3.5-0.8b-q4km-f16/b10809/v1");
}

}  // namespace
}  // namespace qv::core::folder_classification::job_test
