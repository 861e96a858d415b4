// Automatic classification: one turn's steps and their silence, the loop's waits behind a
// hand-stepped pause, and the capture checks.
#include "core/local_classification/auto_classification.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "core/labels/results.h"
#include "engine_fixture.h"

namespace qv::core::local_classification::testing {
namespace {

using namespace std::chrono_literals;
namespace channels = boost::asio::experimental;

// Each wait is recorded with the number of runs started so far, then held until the test lets
// one turn through.
class SteppedPause final : public LoopPause {
 public:
  explicit SteppedPause(Runtime& runtime, std::function<std::size_t()> runs)
      : turns_(runtime.executor(), 64), runs_(std::move(runs)) {}

  boost::asio::awaitable<void> wait(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back({duration, runs_()});
    }
    cv_.notify_all();
    co_await turns_.async_receive(boost::asio::use_awaitable);
  }

  struct Wait {
    std::chrono::milliseconds duration;
    std::size_t runs_before;
  };
  // Waits (up to 30 s) until the loop sits in its `n`-th wait.
  std::vector<Wait> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return waits_.size() >= n; });
    return waits_;
  }
  void let_one_turn() { (void)turns_.try_send(boost::system::error_code{}); }
  // Ends the loop: its pending wait fails.
  void close() { turns_.close(); }

 private:
  channels::concurrent_channel<void(boost::system::error_code)> turns_;
  std::function<std::size_t()> runs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Wait> waits_;
};

class AutoClassificationTest : public EngineTest {
 protected:
  void enable() { lib.exec("UPDATE local_classification_state SET enabled=1 WHERE id=1"); }
  std::size_t runs_started() {
    std::set<std::string> runs;
    for (const auto& s : progress()) runs.insert(s.run_id);
    return runs.size();
  }
  AutoTurn turn() {
    return auto_classification_turn(engine(), [this] { return qiv_switch.load(); });
  }
  std::int64_t queued() {
    return lib.count("SELECT COUNT(*) FROM local_auto_classification_pending");
  }

  std::atomic<bool> qiv_switch{true};
  AsyncSemaphore::Permit held;
};

TEST_F(AutoClassificationTest, ATurnStartsOnlyWhenEveryStepAllowsIt) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    AutoTurn expected;
  };
  const Case cases[] = {
      {"switched off", [] {}, AutoTurn::kOff},
      {"nothing queued", [&] { enable(); }, AutoTurn::kNothingQueued},
      {"an asset from before the switch is not queued",
       [&] {
         add_picture("old");
         enable();
       },
       AutoTurn::kNothingQueued},
      {"an explorer analysis waits",
       [&] {
         enable();
         add_picture("q");
         classifier->explorer_analyses.store(1);
       },
       AutoTurn::kExplorerWaiting},
      {"no Qiv and no local pack: the queue stays",
       [&] {
         enable();
         add_picture("q");
         qiv_switch = false;
       },
       AutoTurn::kNoPipeline},
      {"a manual tag keeps a queued asset out",
       [&] {
         enable();
         add_picture("q");
         lib.exec(
             "INSERT INTO tags(id,name) VALUES('t','猫');"
             "INSERT INTO asset_tags VALUES('q','t','manual')");
       },
       AutoTurn::kNothingQueued},
      {"already observed by this classifier",
       [&] {
         enable();
         add_picture("q");
         lib.exec("INSERT INTO local_visual_observations VALUES('q','" +
                  std::string(labels::kCloudClassifierId) + "','d',1)");
       },
       AutoTurn::kNothingQueued},
      {"the permit is held",
       [&] {
         enable();
         add_picture("q");
         held = classifier->run_permit().try_acquire();
       },
       AutoTurn::kRefused},
      {"the switch cannot be read", [&] { lib.exec("DROP TABLE local_classification_state"); },
       AutoTurn::kReadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib.exec(
        "UPDATE local_classification_state SET enabled=0 WHERE id=1; DELETE FROM assets; "
        "DELETE FROM tags");
    classifier->explorer_analyses.store(0);
    qiv_switch = true;
    events = std::make_shared<RecordingEvents>();
    c.arrange();
    const auto before = queued();
    EXPECT_EQ(turn(), c.expected);
    // Nothing is said of a turn that starts nothing, and nothing changes.
    EXPECT_TRUE(events->events().empty());
    EXPECT_EQ(queued(), before);
    held = {};
  }
}

TEST_F(AutoClassificationTest, AStartedRunIsAnAutomaticRunOverTheQueue) {
  enable();
  add_picture("queued");
  lib.exec("UPDATE local_classification_state SET enabled=0 WHERE id=1");
  enable();  // the toggle emptied the queue; only assets added from now on are queued
  add_picture("fresh");
  lib.exec("INSERT INTO local_visual_observations VALUES('fresh','" +
           std::string(labels::kCloudClassifierId) + "','d',1)");
  EXPECT_EQ(turn(), AutoTurn::kNothingQueued);
  add_picture("new");

  EXPECT_EQ(turn(), AutoTurn::kStarted);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(classifier->automatic_run.load());
  EXPECT_EQ(qiv->seen_ids, std::vector<std::string>{"new"});
  const auto first = progress().front();
  EXPECT_EQ(first.model, labels::kCloudClassifierId);
  EXPECT_FALSE(first.global_scope);
  EXPECT_EQ(first.project_id, std::nullopt);

  // With the switch off the local pack classifies; the scripted Qiv run observed nothing, so the
  // queue still holds its asset too.
  qiv_switch = false;
  pack->installed = true;
  add_picture("another");
  EXPECT_EQ(turn(), AutoTurn::kStarted);
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(local->seen_ids, (std::vector<std::string>{"another", "new"}));
  EXPECT_EQ(progress().back().model, labels::kLocalClassifierId);
}

TEST_F(AutoClassificationTest, TheLoopWaitsFifteenSecondsBeforeEachTurn) {
  enable();
  auto pause = std::make_shared<SteppedPause>(runtime, [this] { return runs_started(); });
  runtime.spawn(auto_classification_loop(
      engine(), [] { return true; }, pause));

  // The first turn comes only after a full wait, even with something queued from the start.
  add_picture("a");
  auto waits = pause->wait_for(1);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(runs_started(), 0u);

  pause->let_one_turn();
  waits = pause->wait_for(2);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1].runs_before, 1u) << "the next wait begins after the turn";
  ASSERT_TRUE(wait_idle());

  // The scripted run observed nothing: the asset is still queued and the next turn tries again.
  pause->let_one_turn();
  waits = pause->wait_for(3);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[2].runs_before, 2u);
  ASSERT_TRUE(wait_idle());
  for (const auto& w : waits) EXPECT_EQ(w.duration, 15s);
  pause->close();
}

TEST_F(AutoClassificationTest, CaptureChecksAndStatus) {
  using Check = std::expected<void, std::string>;
  const auto check = [&](bool qiv) {
    return check_capture_auto_classification(lib.db(), [qiv] { return qiv; });
  };
  EXPECT_EQ(check(true), Check(std::unexpect, "自动处理新素材已关闭"));
  EXPECT_EQ(check(false), Check(std::unexpect, "自动处理新素材已关闭"));
  enable();
  EXPECT_EQ(check(false), Check(std::unexpect, "请先在自动分类中应用 Qiv 云端分类"));
  EXPECT_EQ(check(true), Check());
  lib.exec("DROP TABLE local_classification_state");
  const auto broken = check(true);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("db: ")) << broken.error();

  EXPECT_TRUE(capture_tag_names({}).empty());
  EXPECT_EQ(capture_tag_names({{"b", "auto", "local"}, {"a", "manual", "manual"}}),
            (std::vector<std::string>{"b", "a"}));

  // Only the three texts change; the rest of the status is published as it was.
  classifier->status().with([](ClassifierStatus& s) {
    s.busy = true;
    s.phase = "classifying";
    s.done = 3;
    s.global_scope = true;
    s.project_id = "P";
    s.recent_results.push_back(RecentResult{.sequence = 1, .asset = {}, .tags = {}, .error = {}});
  });
  auto expected = status();
  set_classification_error(*classifier, *events, "Cloud 补标签失败：x");
  expected.phase = "error";
  expected.last_error = "Cloud 补标签失败：x";
  expected.message = "Cloud 补标签失败：x；图片已保留，自动处理已暂停";
  EXPECT_EQ(status(), expected);
  ASSERT_EQ(events->count("local-classification://progress"), 1u);
  EXPECT_EQ(events->events().back().payload["message"], expected.message);
}

}  // namespace
}  // namespace qv::core::local_classification::testing
