// The registry of running generation jobs: for each job that has a waiter, the handle that stops
// it. Whoever removes or replaces an entry fires or releases the handle; the waiter races its
// work against the matching signal and stops.
//
// A handle is fired by a cancel (the entry was removed to stop the job) and released otherwise
// (replaced by a newer waiter of the same job, or dropped). The waiter learns which, so that a
// waiter pushed aside by a newer one ends quietly instead of settling the job as cancelled while
// the newer waiter still runs it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::core::generation {

enum class CancelReason {
  kFired,     // a cancel: the job is to stop
  kReleased,  // the handle went without a cancel: replaced by a newer waiter, or dropped
};

namespace detail {
struct CancelState;
}

// The waiting half. One task waits on it at a time.
class CancelSignal {
 public:
  CancelSignal(CancelSignal&&) noexcept = default;
  CancelSignal& operator=(CancelSignal&& o) noexcept;
  ~CancelSignal();

  // Completes once the handle is fired or released (at once when that already happened). Honours
  // the awaiting task's cancellation: then it throws operation_aborted and may be awaited again.
  boost::asio::awaitable<CancelReason> wait();

 private:
  friend class CancelHandle;
  friend std::pair<class CancelHandle, CancelSignal> new_cancel_pair();
  explicit CancelSignal(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void leave();
  std::shared_ptr<detail::CancelState> state_;
};

// The firing half. Fired or released at most once; dropping it releases it. Firing or releasing
// after the waiter has gone does nothing.
class CancelHandle {
 public:
  CancelHandle(CancelHandle&&) noexcept = default;
  CancelHandle& operator=(CancelHandle&& o) noexcept;
  ~CancelHandle() { release(); }

  void fire();
  void release();
  // True while the signal made with this handle still exists: its waiter has not gone.
  bool waiter_alive() const;
  // True when this handle and `signal` were made together.
  bool pairs_with(const CancelSignal& signal) const { return state_ == signal.state_; }

 private:
  friend std::pair<CancelHandle, CancelSignal> new_cancel_pair();
  explicit CancelHandle(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  void settle(CancelReason reason);
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelHandle, CancelSignal> new_cancel_pair();

inline void release_cancel_handle(CancelHandle handle) { handle.release(); }
inline void fire_cancel_handle(CancelHandle handle) { handle.fire(); }

// One map from job id to handle behind its own mutex, held only for one insert or removal and
// never while anything is awaited. Handles that come back are settled by the caller, outside
// the mutex.
class RunningJobRegistry {
 public:
  // Stores the handle under the job id; returns the handle it replaced.
  std::optional<CancelHandle> register_running_job(const std::string& job_id, CancelHandle handle);
  // Removes the job's entry, whoever registered it: the road of a cancel.
  std::optional<CancelHandle> unregister_running_job(std::string_view job_id);
  // Removes the job's entry only while it still holds the handle paired with `mine`: the road of
  // a waiter that has finished, which must not take a newer waiter's handle away.
  std::optional<CancelHandle> unregister_own_running_job(std::string_view job_id,
                                                         const CancelSignal& mine);
  bool contains(std::string_view job_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, CancelHandle, std::less<>> jobs_;
};

}  // namespace qv::core::generation
