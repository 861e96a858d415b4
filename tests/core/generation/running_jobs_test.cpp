#include "core/generation/running_jobs.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <latch>
#include <thread>

#include "common/generation_host.h"

namespace qv::core::generation {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using qv::test::run_task;

TEST(CancelPair, TheWaiterLearnsWhetherItsHandleWasFiredOrReleased) {
  Runtime rt(2, 1);
  {
    auto [handle, signal] = new_cancel_pair();
    handle.fire();
    handle.release();  // a handle is settled once
    EXPECT_EQ(run_task(rt, signal.wait()), CancelReason::kFired);
  }
  {
    auto [handle, signal] = new_cancel_pair();
    { auto dropped = std::move(handle); }
    EXPECT_EQ(run_task(rt, signal.wait()), CancelReason::kReleased);
  }
  {
    // Settled while the waiter waits, from another thread.
    auto [handle, signal] = new_cancel_pair();
    auto& s = signal;
    std::thread firer;
    auto reason = run_task(rt, [&]() -> boost::asio::awaitable<CancelReason> {
      firer = std::thread([h = std::move(handle)]() mutable { h.fire(); });
      co_return co_await s.wait();
    }());
    firer.join();
    EXPECT_EQ(reason, CancelReason::kFired);
  }
  {
    // A wait that loses a race leaves the signal usable; firing after the waiter went is harmless.
    auto [handle, signal] = new_cancel_pair();
    auto [other, other_signal] = new_cancel_pair();
    other.fire();
    auto raced = run_task(rt, signal.wait() || other_signal.wait());
    EXPECT_EQ(raced.index(), 1u);
    handle.release();
    EXPECT_EQ(run_task(rt, signal.wait()), CancelReason::kReleased);
  }
}

TEST(CancelPair, AHandleSettledWhileItsWaitStartsOnAnotherThreadAlwaysWakesTheWaiter) {
  // The two sides meet at a latch so that the settle and the wait's start overlap as often as the
  // machine allows; a settle that skips the state's lock loses the waiter now and then (and the
  // thread checker names the race every time).
  Runtime rt(2, 1);
  for (int round = 0; round < 300; ++round) {
    auto [handle, signal] = new_cancel_pair();
    auto& s = signal;
    std::latch both(2);
    const auto reason = round % 2 == 0 ? CancelReason::kFired : CancelReason::kReleased;
    std::thread settler([&both, reason, h = std::move(handle)]() mutable {
      both.arrive_and_wait();
      if (reason == CancelReason::kFired) {
        h.fire();
      } else {
        h.release();
      }
    });
    auto got = run_task(rt, [&]() -> boost::asio::awaitable<CancelReason> {
      both.arrive_and_wait();
      co_return co_await s.wait();
    }());
    settler.join();
    ASSERT_EQ(got, reason) << "round " << round;
  }
}

TEST(RunningJobRegistry, ANewerWaiterReplacesTheOlderAndOnlyOwnersUnregister) {
  Runtime rt(2, 1);
  RunningJobRegistry registry;
  EXPECT_FALSE(registry.unregister_running_job("J"));

  auto [first, first_signal] = new_cancel_pair();
  auto [second, second_signal] = new_cancel_pair();
  EXPECT_FALSE(registry.register_running_job("J", std::move(first)));
  auto replaced = registry.register_running_job("J", std::move(second));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->pairs_with(first_signal));
  release_cancel_handle(std::move(*replaced));
  EXPECT_EQ(run_task(rt, first_signal.wait()), CancelReason::kReleased);

  // The pushed-aside waiter finishing does not take the newer waiter's entry away.
  EXPECT_FALSE(registry.unregister_own_running_job("J", first_signal));
  EXPECT_TRUE(registry.contains("J"));

  // A cancel removes whatever is there and fires it.
  auto removed = registry.unregister_running_job("J");
  ASSERT_TRUE(removed);
  fire_cancel_handle(std::move(*removed));
  EXPECT_EQ(run_task(rt, second_signal.wait()), CancelReason::kFired);
  EXPECT_FALSE(registry.contains("J"));
  EXPECT_FALSE(registry.unregister_own_running_job("J", second_signal));

  auto [third, third_signal] = new_cancel_pair();
  registry.register_running_job("J", std::move(third));
  auto own = registry.unregister_own_running_job("J", third_signal);
  ASSERT_TRUE(own);
  EXPECT_FALSE(registry.contains("J"));
}

}  // namespace
}  // namespace qv::core::generation
