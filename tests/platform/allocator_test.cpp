#include "platform/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Anonymous resident memory of this process in MiB.
double anonymous_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("RssAnon:")) return std::stod(line.substr(8)) / 1024.0;
  }
  return -1;
}

// Large blocks built on several threads (replies are built on whichever thread the pool gives
// them) and freed; exits 0 when handing the free memory back returned them.
[[noreturn]] void build_on_threads_then_hand_back() {
  tune_allocator_for_pictures();
  constexpr int kThreads = 6;
  constexpr std::size_t kBlock = std::size_t{48} << 20;
  const double before = anonymous_mib();
  for (int i = 0; i < kThreads; ++i) {
    std::thread([] {
      std::vector<char> block(kBlock, 'x');
      volatile char last = block.back();
      (void)last;
    }).join();
  }
  const double built = anonymous_mib();
  hand_back_free_memory();
  const double after = anonymous_mib();
  std::fprintf(stderr, "anonymous MiB: %.1f before, %.1f built, %.1f after\n", before, built,
               after);
  std::exit(after - before < 100 ? 0 : 1);
}

TEST(AllocatorTuning, MemoryFreedOnOtherThreadsIsHandedBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer replaces the C library's allocator and its arenas";
#endif
  // A process of its own: the arenas a test run made earlier would decide otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_on_threads_then_hand_back(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv::platform
