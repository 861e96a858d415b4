// Seeded random sequences of everything that can happen to explorer analyses at once: starts,
// claims, stores, releases, drag ends, the clock, automatic classification switched off while an
// analysis waits, stops, slow fetches and judges, a permit held by other work, and the finish
// command taking a record. Whatever the order, once everything has settled the count is 0, the
// permit is free, the classifier is not busy, an error is never painted over, and no task is
// left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "explorer_fixture.h"

namespace qv::core::local_classification::explorer::testing {
namespace {

using namespace std::chrono_literals;

TEST_F(ExplorerTest, SeededRandomSequencesSettleClean) {
#if defined(__SANITIZE_THREAD__)
  // Under the thread checker every memory access is checked (about ten times the work): a sixth
  // of the sequences keeps the run inside the test limit and still meets every kind of step.
  int sequences = 300;
#else
  int sequences = 2000;
#endif
  if (const char* n = std::getenv("QV_EXPLORER_STRESS_SEQUENCES")) sequences = std::atoi(n);
  std::mt19937 rng(0x51e7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string image = "https://example.com/a.jpg";
  const std::string page = "https://example.com/gallery";

  for (int seq = 0; seq < sequences; ++seq) {
    SCOPED_TRACE(::testing::Message() << "sequence " << seq);
    // An error shown (a failed finish, a failed run) must survive the idle that follows; only a
    // later analysis's own start (a busy record) replaces it. Painted only while nothing can
    // publish: between sequences, or while the test holds an analysis's guard.
    std::optional<std::size_t> painted_at;
    auto paint_error = [&] {
      classifier->status().with([](ClassifierStatus& s) {
        s.phase = "error";
        s.message = "上次失败";
      });
      painted_at = recorder->busy_count();
    };
    if (pick(4) == 0) paint_error();
    const std::size_t busy_before = recorder->busy_count();
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::optional<CurrentExplorerAnalysis>> taken;
    std::vector<GuardHandOver> guards;
    AsyncSemaphore::Permit held;
    if (pick(3) == 0) held = classifier->run_permit().try_acquire();
    door->hold.reset();
    if (pick(5) == 0) {
      door->hold = std::make_shared<Gate>();
      gates.push_back(door->hold);
    }

    const int steps = 3 + pick(10);
    for (int step = 0; step < steps; ++step) {
      const std::string drag = "d" + std::to_string(pick(3));
      switch (pick(12)) {
        case 0:
        case 1:
          views->view->hold.reset();
          if (pick(2) == 0) {
            views->view->hold = std::make_shared<Gate>();
            gates.push_back(views->view->hold);
          }
          (void)start(drag, image, page);
          break;
        case 2:
          (void)claim_explorer_analysis(*state, drag, pick(4) ? image : image + "?x", page);
          break;
        case 3:
          store_explorer_analysis_result(*state, drag, "asset-" + std::to_string(step));
          break;
        case 4:
          release_explorer_analysis(*state, drag);
          break;
        case 5:
          drop_unclaimed_explorer_analysis(state, drag);
          break;
        case 6: {
          static constexpr std::chrono::milliseconds kSteps[] = {kPermitTick, kUnclaimedGrace,
                                                                 kPermitWait};
          clock->advance(kSteps[pick(3)]);
          break;
        }
        case 7:
          set_auto(pick(2) == 0);
          break;
        case 8:
          classifier->stop_requested.store(true);
          break;
        case 9:
          if (!gates.empty()) gates[static_cast<std::size_t>(pick(int(gates.size())))]->open();
          break;
        case 10:
          if (held) {
            held.release();
          } else {
            held = classifier->run_permit().try_acquire();
          }
          break;
        case 11:
          // The finish command takes the record and, sometimes, its guard.
          taken.push_back(take());
          if (taken.back() && pick(2) == 0) {
            if (auto g = taken.back()->guard.try_take()) {
              if (g->index() == 0 && pick(2) == 0) paint_error();
              guards.push_back(std::move(*g));
            }
          }
          break;
      }
    }

    // Let everything end: the fetches and judges answer, the permit goes back, the records go.
    for (auto& g : gates) g->open();
    held.release();
    set_auto(true);
    guards.clear();
    taken.clear();
    (void)take();
    ASSERT_TRUE(settle());
    EXPECT_FALSE(has_current());
    EXPECT_EQ(classifier->explorer_analyses.load(), 0);
    EXPECT_EQ(classifier->run_permit().available(), 1u);
    EXPECT_EQ(classifier->run_permit().waiting(), 0u);
    EXPECT_EQ(state->running_tasks(), 0);
    const auto s = classifier->status().copy();
    EXPECT_FALSE(s.busy);
    if (painted_at && recorder->busy_count() == *painted_at) {
      EXPECT_EQ(s.phase, "error");
      EXPECT_EQ(s.message, "上次失败");
    } else if (recorder->busy_count() != busy_before) {
      EXPECT_EQ(s.phase, "idle");
      EXPECT_EQ(s.message, "");
    }
    if (HasFailure()) break;
    classifier->status().with([](ClassifierStatus& st) { st = ClassifierStatus{}; });
  }
}

}  // namespace
}  // namespace qv::core::local_classification::explorer::testing
