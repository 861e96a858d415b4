// Stopping: the automatic queue of the last run's scope, the flag, and many starts, stops and
// status reads at once.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "engine_fixture.h"

namespace qv::core::local_classification::testing {
namespace {

// Each case sets up a last run, refills the queue with "in" and "out" and checks what stop leaves.
// Only "in" belongs to p1, so a stop after the project run deletes "in" and keeps "out"; after the
// library run both go; with a folder root set neither does.
TEST_F(EngineTest, StopClearsTheQueueOfTheLastRunsScope) {
  lib.add_project("p1");
  for (auto id : {"in", "out"}) add_picture(id);
  lib.add_member("p1", "in");
  const auto queued = [&] {
    return lib.text(
        "SELECT COALESCE(group_concat(asset_id, ','), '') FROM "
        "(SELECT asset_id FROM local_auto_classification_pending ORDER BY asset_id)");
  };
  struct Case {
    const char* name;
    std::function<void()> last_run;
    std::string left;
  };
  const Case cases[] = {
      {"after a project run",
       [&] { start_and_finish({.use_qiv = true, .pending_only = true, .project_id = "p1"}); },
       "out"},
      {"after a library run", [&] { start_and_finish({.use_qiv = true, .pending_only = true}); },
       ""},
      {"after a folder run",
       [&] {
         // The folder case writes the status directly instead of running. It sets project_id too,
         // which shows that the folder root decides: otherwise "in" would be gone.
         classifier->status().with([](ClassifierStatus& s) {
           s = {};
           s.folder_root = "/photos";
           s.project_id = "p1";
         });
       },
       "in,out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.last_run();
    lib.exec("DELETE FROM local_auto_classification_pending");
    lib.exec("INSERT INTO local_auto_classification_pending VALUES('in'),('out')");
    // Cleared so the load below proves that this stop set the flag, not the one in the case
    // before.
    classifier->stop_requested.store(false);
    ASSERT_TRUE(stop_local_classification(*classifier, lib.db(), pack.get()));
    EXPECT_EQ(queued(), c.left);
    EXPECT_TRUE(classifier->stop_requested.load()) << "set even though nothing runs";
  }

  // With a folder root the queue is left alone, so it is reset here to make stop reach the dropped
  // table. That failure returns false and leaves the flag unset.
  classifier->stop_requested.store(false);
  classifier->status().with([](ClassifierStatus& s) { s.folder_root.reset(); });
  lib.exec("DROP TABLE local_auto_classification_pending");
  EXPECT_FALSE(stop_local_classification(*classifier, lib.db(), pack.get()));
  EXPECT_FALSE(classifier->stop_requested.load());
}

TEST_F(EngineTest, AStopEndsAHeldRunKeepingWhatWasDone) {
  for (auto id : {"a", "b"}) add_picture(id);
  auto gate = std::make_shared<Gate>();
  qiv->script_.hold = gate;
  ASSERT_FALSE(start({.use_qiv = true, .pending_only = true}));
  EXPECT_EQ(start({.use_qiv = true}), "已有本地分类或下载任务在运行");
  ASSERT_TRUE(stop_local_classification(*classifier, lib.db(), pack.get()));
  // Opened only after the stop, so the run cannot finish a picture first and done stays 0.
  gate->opened.set_value();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(status().phase, "stopped");
  EXPECT_EQ(status().message, "已停止，已完成的结果已保留");
  EXPECT_EQ(status().done, 0u);
}

// Starts from two threads, stops and status reads from a third, round after round.
TEST_F(EngineTest, ConcurrentStartsStopsAndStatusReads) {
  for (auto id : {"a", "b", "c"}) add_picture(id);
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A permit still held from the round before would make both starts refused.
    ASSERT_EQ(classifier->run_permit().available(), 1u);
    // The accepted run waits until both starts have answered.
    auto gate = std::make_shared<Gate>();
    qiv->script_.hold = gate;
    // Three parties: both starters and this thread, so the status reads can overlap the starts.
    std::barrier sync(3);
    std::atomic<int> accepted{0};
    std::atomic<int> refused_busy{0};
    auto starter = [&] {
      sync.arrive_and_wait();
      auto r = start({.use_qiv = true, .pending_only = round % 2 == 0});
      if (!r) {
        ++accepted;
      } else if (*r == "已有本地分类或下载任务在运行") {
        ++refused_busy;
      }
    };
    std::thread one(starter);
    std::thread two(starter);
    sync.arrive_and_wait();
    for (int i = 0; i < 3; ++i) {
      auto s = read_local_classification_status(*classifier, lib.db(), pack.get());
      ASSERT_TRUE(s);
    }
    one.join();
    two.join();
    // Rounds 0, 3, 6 and so on stop the run while the gate still holds it. Both starts have
    // answered by then, so the stop cannot change the counts of one accepted and one refused.
    if (round % 3 == 0) ASSERT_TRUE(stop_local_classification(*classifier, lib.db(), pack.get()));
    gate->opened.set_value();
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused_busy.load(), 1);
    ASSERT_TRUE(wait_idle());
    const auto s = status();
    EXPECT_FALSE(s.busy);
    EXPECT_TRUE(s.phase == "complete" || s.phase == "stopped") << s.phase << " " << s.message;
  }
}

}  // namespace
}  // namespace qv::core::local_classification::testing
