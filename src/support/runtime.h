// The asynchronous runtime: a pool of worker threads for spawned tasks (C++20 coroutines on
// Boost.Asio) and a separate pool for blocking work (database, files, images, processes), so a
// slow disk never starves the tasks.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/clock.h"

namespace qv {

namespace asio = boost::asio;

// The line a spawned task that ends with an exception is logged with: "<failed>: <its text>", or
// `failed_unknown` for an exception that carries no text; written by the logger `module` (the
// default logger when empty).
struct TaskFailureLog {
  std::string_view module;
  std::string_view failed;
  std::string_view failed_unknown;
};
inline constexpr TaskFailureLog kSpawnedTaskFailure{"", "spawned task ended with an exception",
                                                    "spawned task ended with an unknown exception"};

class Runtime {
 public:
  // `workers` threads run tasks; `blocking` threads run blocking work. 0 picks a default
  // (hardware threads for workers, at least 8 for blocking work). `clock` (which must outlive
  // the runtime) says "now" for work that belongs to no library.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0, const Clock& clock = real_clock());
  ~Runtime();  // joins both pools; pending tasks are abandoned
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const Clock& clock() const { return *clock_; }

  asio::any_io_executor executor() { return workers_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }
  // A strand of the worker pool for one task and the work it starts. A task whose steps may run
  // on two pool threads at once loses cancellations: `a || b` can emit the cancel of one side on
  // one thread while the other side is still installing its cancel handler on another.
  asio::any_io_executor task_executor() { return asio::make_strand(workers_); }

  // Starts a detached task on its own strand of the worker pool. An escaping exception is
  // logged with `failure`, never rethrown.
  template <class F>
  void spawn(F task, TaskFailureLog failure = kSpawnedTaskFailure) {
    asio::co_spawn(task_executor(), std::move(task),
                   [failure](std::exception_ptr e) { log_task_exception(e, failure); });
  }

  // Stops both pools and waits for their threads (used by tests and at exit).
  void shutdown();

  // The runtime one of whose pools runs `ex` (a strand of it included); null for any other
  // executor.
  static Runtime* owning(const asio::any_io_executor& ex);

 private:
  static void log_task_exception(std::exception_ptr e, const TaskFailureLog& failure);
  const Clock* clock_;
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

// Runs `fn` on the executor `work` guards, from another thread. The guard travels with `fn`, and
// `fn` starts only once this thread has let go of every copy of the executor it made to post
// it: the executor's owner may be destroyed as soon as `fn` returns, and the last copy of a
// strand released here afterwards would lock a mutex of the dead pool.
template <class Executor, class Fn>
void post_with_work(asio::executor_work_guard<Executor> work, Fn fn) {
  auto posted = std::make_shared<std::atomic<bool>>(false);
  {
    auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
    asio::post(ex, [work = std::move(work), fn = std::move(fn), posted]() mutable {
      while (!posted->load(std::memory_order_acquire)) std::this_thread::yield();
      std::move(fn)();
    });
  }
  posted->store(true, std::memory_order_release);
}

// Runs `f` on the blocking pool of `rt` and resumes the awaiting coroutine on its own executor
// with the result. An exception thrown by `f` is rethrown in the coroutine.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(Runtime& rt, F f) {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto blocking = rt.blocking_executor();
  // Named, not a temporary of the co_await expression: GCC 12 may destroy such a temporary
  // twice, which frees a callable's captures twice.
  auto initiation = [blocking, f = std::move(f)](auto handler) mutable {
    auto home = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(home);
    asio::post(blocking,
               [f = std::move(f), handler = std::move(handler), work = std::move(work)]() mutable {
                 std::exception_ptr error;
                 std::optional<Stored> value;
                 try {
                   if constexpr (std::is_void_v<R>) {
                     f();
                     value.emplace();
                   } else {
                     value.emplace(f());
                   }
                 } catch (...) {
                   error = std::current_exception();
                 }
                 post_with_work(std::move(work), [handler = std::move(handler), error,
                                                  value = std::move(value)]() mutable {
                   std::move(handler)(error, std::move(value));
                 });
               });
  };
  auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                              void(std::exception_ptr, std::optional<Stored>)>(
      std::move(initiation), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// The same on the blocking pool of the runtime whose task awaits it, for work deep inside a task
// its owner spawned. A coroutine on any other executor gets std::logic_error.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(F f) {
  auto home = co_await asio::this_coro::executor;
  Runtime* rt = Runtime::owning(home);
  if (rt == nullptr) throw std::logic_error("blocking work awaited outside a runtime's task");
  co_return co_await run_blocking(*rt, std::move(f));
}

}  // namespace qv
