/*
 * Lets one side cancel a job that another side is running, and keeps the handles of running jobs
 * by id. A CancelHandle and a CancelSignal share one CancelState: the handle settles it with a
 * reason, the signal waits for that reason. Either may come first, since the reason is remembered
 * and a waiting handler is stored. Whoever takes the handler out under the state's mutex completes
 * it, so a wait ends once. The registry only moves handles in and out under its own mutex; firing
 * a returned handle is up to the caller.
 */
#include "core/generation/running_jobs.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

namespace qv::core::generation {

namespace asio = boost::asio;
using Handler = std::move_only_function<void(boost::system::error_code, CancelReason)>;

namespace detail {
// `mu` guards the members. `reason` is set once and never cleared, while `ex` and `slot` belong to
// the stored `handler` and mean something only while there is one.
struct CancelState {
  std::mutex mu;
  std::optional<CancelReason> reason;
  // The pending wait, if any.
  std::optional<Handler> handler;
  asio::any_io_executor ex;
  asio::cancellation_slot slot;
  bool waiter_gone = false;
};
}  // namespace detail

namespace {

// Posts instead of calling, so the waiter resumes on its own executor and not inside the stack of
// the thread that settled the pair.
void complete(const asio::any_io_executor& ex, Handler handler, boost::system::error_code ec,
              CancelReason reason) {
  asio::post(ex, [h = std::move(handler), ec, reason]() mutable { std::move(h)(ec, reason); });
}

}  // namespace

CancelSignal::~CancelSignal() { leave(); }

CancelSignal& CancelSignal::operator=(CancelSignal&& o) noexcept {
  if (this != &o) {
    leave();
    state_ = std::move(o.state_);
  }
  return *this;
}

void CancelSignal::leave() {
  // A signal that was moved from has no state, so destroying it does not mark the waiter as gone.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->waiter_gone = true;
}

bool CancelHandle::waiter_alive() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return !state_->waiter_gone;
}

asio::awaitable<CancelReason> CancelSignal::wait() {
  // The initiation holds its own share of the state, independent of the signal object.
  auto state = state_;
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(boost::system::error_code, CancelReason)>(
      [state](auto raw_handler) {
        asio::any_io_executor ex = asio::get_associated_executor(raw_handler);
        auto slot = asio::get_associated_cancellation_slot(raw_handler);
        Handler handler = [h = std::move(raw_handler)](boost::system::error_code ec,
                                                       CancelReason r) mutable {
          std::move(h)(ec, r);
        };
        std::unique_lock lock(state->mu);
        // Covers a pair settled before the wait began: the remembered reason is delivered at once.
        if (state->reason) {
          const auto reason = *state->reason;
          lock.unlock();
          complete(ex, std::move(handler), {}, reason);
          return;
        }
        state->handler = std::move(handler);
        state->ex = ex;
        state->slot = slot;
        lock.unlock();
        if (slot.is_connected()) {
          // A weak pointer, so the callback in the slot does not keep the state alive by itself.
          std::weak_ptr<detail::CancelState> weak = state;
          slot.assign([weak](asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::unique_lock lock(s->mu);
            // No handler means settle() took it first, and the wait is already being completed.
            if (!s->handler) return;
            Handler h = std::move(*s->handler);
            s->handler.reset();
            lock.unlock();
            // `reason` stays unset here: the wait was aborted, but the handle can still settle the
            // pair later.
            complete(s->ex, std::move(h), asio::error::operation_aborted, CancelReason::kReleased);
          });
        }
      },
      asio::use_awaitable);
}

CancelHandle& CancelHandle::operator=(CancelHandle&& o) noexcept {
  if (this != &o) {
    // Settles the old pair first, so its waiter is not left hanging when the handle takes over
    // another.
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void CancelHandle::fire() { settle(CancelReason::kFired); }
void CancelHandle::release() { settle(CancelReason::kReleased); }

void CancelHandle::settle(CancelReason reason) {
  // Emptying the handle makes later calls do nothing: fire() followed by release() delivers kFired
  // only.
  auto state = std::move(state_);
  if (!state) return;
  std::unique_lock lock(state->mu);
  if (state->reason) return;
  state->reason = reason;
  if (!state->handler) return;
  Handler h = std::move(*state->handler);
  state->handler.reset();
  auto slot = state->slot;
  auto ex = state->ex;
  lock.unlock();
  // The wait is over, so its cancellation callback is taken out of the slot before the completion
  // is posted.
  slot.clear();
  complete(ex, std::move(h), {}, reason);
}

std::pair<CancelHandle, CancelSignal> new_cancel_pair() {
  auto state = std::make_shared<detail::CancelState>();
  return {CancelHandle(state), CancelSignal(state)};
}

std::optional<CancelHandle> RunningJobRegistry::register_running_job(const std::string& job_id,
                                                                     CancelHandle handle) {
  std::lock_guard lock(mu_);
  // try_emplace leaves `handle` unmoved when the id is already present, which is why it can still
  // be stored below.
  auto [it, inserted] = jobs_.try_emplace(job_id, std::move(handle));
  if (inserted) return std::nullopt;
  std::optional<CancelHandle> old(std::move(it->second));
  it->second = std::move(handle);
  return old;
}

std::optional<CancelHandle> RunningJobRegistry::unregister_running_job(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  std::optional<CancelHandle> out(std::move(it->second));
  jobs_.erase(it);
  return out;
}

std::optional<CancelHandle> RunningJobRegistry::unregister_own_running_job(
    std::string_view job_id, const CancelSignal& mine) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(job_id);
  // If the id was registered again, the entry belongs to the newer run; the pairing test keeps the
  // older run from removing it.
  if (it == jobs_.end() || !it->second.pairs_with(mine)) return std::nullopt;
  std::optional<CancelHandle> out(std::move(it->second));
  jobs_.erase(it);
  return out;
}

bool RunningJobRegistry::contains(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  return jobs_.find(job_id) != jobs_.end();
}

}  // namespace qv::core::generation
