#include "platform/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Counts the hand-backs and lets a test wait for the first one.
struct GiveBackProbe {
  std::atomic<int> count{0};
  std::promise<void> first;
  std::function<void()> fn() {
    return [this] {
      if (count.fetch_add(1) == 0) first.set_value();
    };
  }
};

TEST(IdleMemoryReturn, ALargeReplyIsHandedBackOnceThingsGoQuiet) {
  GiveBackProbe probe;
  IdleMemoryReturn idle(10ms, probe.fn());
  idle.reply_freed(IdleMemoryReturn::kLargeReply);
  EXPECT_EQ(probe.first.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(idle.wait_until_returned(30s));
  // A later large reply waits its own moment and is handed back too.
  idle.reply_freed(IdleMemoryReturn::kLargeReply * 10);
  EXPECT_TRUE(idle.wait_until_returned(30s));
  EXPECT_GE(probe.count.load(), 2);
}

TEST(IdleMemoryReturn, SmallRepliesLeaveNothingWaiting) {
  GiveBackProbe probe;
  IdleMemoryReturn idle(10ms, probe.fn());
  for (std::size_t bytes :
       {std::size_t{0}, std::size_t{1} << 10, IdleMemoryReturn::kLargeReply - 1}) {
    idle.reply_freed(bytes);
  }
  // Nothing was armed, so nothing is pending and there is no hand-back to wait for.
  EXPECT_TRUE(idle.wait_until_returned(0ms));
  EXPECT_EQ(probe.count.load(), 0);
}

TEST(IdleMemoryReturn, EndsAtOnceWithAHandBackStillWaiting) {
  GiveBackProbe probe;
  {
    // An hour's wait: a destructor that waited it out would hang this test.
    IdleMemoryReturn idle(1h, probe.fn());
    idle.reply_freed(IdleMemoryReturn::kLargeReply);
    EXPECT_FALSE(idle.wait_until_returned(0ms));
  }
  EXPECT_EQ(probe.count.load(), 0);
}

}  // namespace
}  // namespace qv::platform
