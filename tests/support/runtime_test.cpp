#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/async_semaphore.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

template <class T>
T wait_for(std::future<T>& f) {
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

TEST(Runtime, BlockingWorkRunsOffTheWorkerAndResumesWithItsResult) {
  Runtime rt(1, 2);
  std::promise<std::pair<bool, int>> done;
  auto fut = done.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    const auto worker = std::this_thread::get_id();
    auto blocking_thread = co_await run_blocking(rt, [] { return std::this_thread::get_id(); });
    int v = co_await run_blocking(rt, [] { return 41 + 1; });
    done.set_value({blocking_thread != worker, v});
  });
  auto [other_thread, value] = wait_for(fut);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(value, 42);
}

TEST(Runtime, ExceptionInBlockingWorkReachesTheTask) {
  Runtime rt(1, 1);
  std::promise<std::string> done;
  auto fut = done.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    try {
      co_await run_blocking(rt, []() -> int { throw std::runtime_error("disk gone"); });
      done.set_value("no exception");
    } catch (const std::exception& e) {
      done.set_value(e.what());
    }
  });
  EXPECT_EQ(wait_for(fut), "disk gone");
}

// Work handed off deep inside a task goes to the blocking pool of the runtime the task runs on,
// never to another runtime's; a coroutine on an executor of no runtime is told so.
TEST(Runtime, BlockingWorkOfATaskGoesToItsOwnRuntime) {
  Runtime a(1, 1);
  Runtime b(1, 1);
  asio::io_context io;
  struct Case {
    asio::any_io_executor ex;
    Runtime* owner;
  };
  const Case cases[] = {{a.executor(), &a},
                        {a.task_executor(), &a},
                        {a.blocking_executor(), &a},
                        {b.task_executor(), &b},
                        {io.get_executor(), nullptr}};
  for (const auto& c : cases) EXPECT_EQ(Runtime::owning(c.ex), c.owner);

  // Runtime b's only blocking thread is busy: work of a task on a still runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto busy = asio::co_spawn(b.executor(), run_blocking(b, [released] { released.wait(); }),
                             asio::use_future);
  auto on_a = asio::co_spawn(a.task_executor(), run_blocking([] { return 42; }), asio::use_future);
  EXPECT_EQ(wait_for(on_a), 42);
  release.set_value();
  wait_for(busy);

  auto outside = asio::co_spawn(io, run_blocking([] { return 1; }), asio::use_future);
  io.run();
  EXPECT_THROW(outside.get(), std::logic_error);
}

// An executor that counts the copies of itself released on the thread that posts to it once the
// posted work has run: the executor's owner may already be gone then (a test's runtime after its
// last task). Moves leave nothing to release, so only copies count. Its execute gives the work a
// while to run before the poster goes on, as a loaded machine may.
struct HandOff {
  asio::thread_pool pool{1};
  std::thread::id poster;
  std::atomic<bool> ran{false};
  std::atomic<int> late_releases{0};
  std::mutex mu;
  std::condition_variable cv;
};

struct ProbeExecutor {
  std::shared_ptr<HandOff> h;

  explicit ProbeExecutor(std::shared_ptr<HandOff> hand_off) : h(std::move(hand_off)) {}
  ProbeExecutor(const ProbeExecutor&) = default;
  ProbeExecutor(ProbeExecutor&& other) noexcept : h(std::move(other.h)) {}
  ProbeExecutor& operator=(const ProbeExecutor&) = default;
  ProbeExecutor& operator=(ProbeExecutor&& other) noexcept {
    h = std::move(other.h);
    return *this;
  }
  ~ProbeExecutor() {
    if (h && h->ran && std::this_thread::get_id() == h->poster) ++h->late_releases;
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return h->pool; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  template <class F>
  void execute(F f) const {
    asio::post(h->pool.get_executor(), std::move(f));
    std::unique_lock lock(h->mu);
    h->cv.wait_for(lock, 200ms, [&] { return h->ran.load(); });
  }
  bool operator==(const ProbeExecutor& other) const noexcept { return h == other.h; }
  bool operator!=(const ProbeExecutor& other) const noexcept { return h != other.h; }
};

TEST(Runtime, AHandOffReleasesItsCopiesOfTheExecutorBeforeTheWorkRuns) {
  auto h = std::make_shared<HandOff>();
  std::thread poster([h] {
    h->poster = std::this_thread::get_id();
    auto guard = asio::make_work_guard(ProbeExecutor(h));
    post_with_work(std::move(guard), [h] {
      {
        std::lock_guard lock(h->mu);
        h->ran = true;
      }
      h->cv.notify_all();
    });
  });
  poster.join();
  h->pool.join();
  EXPECT_TRUE(h->ran);
  EXPECT_EQ(h->late_releases, 0);
}

// The copies of a task's executor share one strand, freed by whichever thread drops the last
// copy: a spawning thread and a pool thread let go of theirs in either order. (The thread
// sanitizer build must follow the count the copies share, or it reports every such drop.)
TEST(Runtime, CopiesOfATaskExecutorAreReleasedOnTwoThreadsAtOnce) {
  Runtime rt(1, 1);
  for (int i = 0; i < 100; ++i) {
    std::optional<asio::any_io_executor> ex = rt.task_executor();
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::thread other([copy = *ex, started]() mutable {
      started.wait();
      copy = asio::any_io_executor();
    });
    go.set_value();
    ex.reset();
    other.join();
  }
}

TEST(AsyncSemaphore, GrantsInArrivalOrder) {
  Runtime rt(4, 1);
  auto sem = AsyncSemaphore::create(1);
  auto first = sem->try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(sem->try_acquire());

  std::mutex mu;
  std::vector<int> order;
  std::promise<void> all;
  auto all_done = all.get_future();
  std::atomic<int> finished{0};
  constexpr int kTasks = 5;
  for (int i = 0; i < kTasks; ++i) {
    // Queue the tasks one by one so their arrival order is known.
    std::promise<void> queued;
    auto q = queued.get_future();
    rt.spawn([&, i, queued = std::move(queued)]() mutable -> asio::awaitable<void> {
      auto acquiring = sem->acquire();
      queued.set_value();
      auto permit = co_await std::move(acquiring);
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      permit.release();
      if (++finished == kTasks) all.set_value();
    });
    q.wait();
    // The waiter is in the queue once acquire() has started; wait for it.
    for (int spin = 0; sem->waiting() < static_cast<size_t>(i + 1) && spin < 100000; ++spin) {
      std::this_thread::yield();
    }
  }
  first.release();
  ASSERT_EQ(all_done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem->available(), 1u);
}

TEST(AsyncSemaphore, DroppedPermitAndCancelledWaiterGiveNothingAway) {
  Runtime rt(2, 1);
  auto sem = AsyncSemaphore::create(1);
  std::promise<bool> done;
  auto fut = done.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    {
      auto held = co_await sem->acquire();
      // A second task waits, then gives up (its timer wins): it must leave the queue.
      asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
      auto r = co_await (sem->acquire() || timer.async_wait(asio::use_awaitable));
      if (r.index() != 1) {
        done.set_value(false);
        co_return;
      }
    }  // `held` dropped here: the permit must come back.
    done.set_value(sem->waiting() == 0 && sem->available() == 1);
  });
  EXPECT_TRUE(wait_for(fut));
}

// A permit given back on another thread completes a task that waits with a cancellation slot
// (set up by `||`): the slot is the task's own, set and cleared on its executor only.
TEST(AsyncSemaphore, APermitGivenBackOnAnotherThreadCompletesACancellableWait) {
  Runtime rt(2, 1);
  auto sem = AsyncSemaphore::create(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held);
  std::promise<std::size_t> done;
  auto fut = done.get_future();
  rt.spawn([&]() -> asio::awaitable<void> {
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    auto r = co_await (sem->acquire() || never.async_wait(asio::use_awaitable));
    done.set_value(r.index());
  });
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (sem->waiting() == 0 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  ASSERT_EQ(sem->waiting(), 1u);
  held.release();
  EXPECT_EQ(wait_for(fut), 0u);
}

}  // namespace
}  // namespace qv
