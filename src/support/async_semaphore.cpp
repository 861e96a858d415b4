#include "support/async_semaphore.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

namespace qv {

namespace asio = boost::asio;
using Handler = std::move_only_function<void(boost::system::error_code, AsyncSemaphore::Permit)>;

struct AsyncSemaphore::Waiter {
  asio::any_io_executor ex;
  Handler handler;
  asio::cancellation_slot slot;
  bool done = false;
};

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    sem_ = std::move(o.sem_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (auto s = std::move(sem_)) s->give_back();
}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(std::size_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (available_ == 0 || !queue_.empty()) return Permit();
  --available_;
  return Permit(shared_from_this());
}

namespace {

// Completes a waiter on its own executor, clearing its cancellation slot there: the slot is the
// waiting task's, used on that executor only, never by the thread that gives a permit back. If
// the posted completion is destroyed unrun (the runtime stopped), the permit inside it is
// destroyed too and goes back.
void complete(const asio::any_io_executor& ex, Handler handler, asio::cancellation_slot slot,
              boost::system::error_code ec, AsyncSemaphore::Permit permit) {
  asio::post(ex, [h = std::move(handler), slot, ec, p = std::move(permit)]() mutable {
    slot.clear();
    std::move(h)(ec, std::move(p));
  });
}

}  // namespace

void AsyncSemaphore::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      ++available_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    next->done = true;
  }
  complete(next->ex, std::move(next->handler), next->slot, {}, Permit(shared_from_this()));
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  // Not a coroutine itself: the returned awaitable is the initiation, so no extra frame holds
  // the permit on its way to the caller.
  auto self = shared_from_this();
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(boost::system::error_code, Permit)>(
      [self](auto raw_handler) {
        asio::any_io_executor ex = asio::get_associated_executor(raw_handler);
        auto slot = asio::get_associated_cancellation_slot(raw_handler);
        Handler handler = [h = std::move(raw_handler)](boost::system::error_code ec,
                                                       Permit p) mutable {
          std::move(h)(ec, std::move(p));
        };
        std::unique_lock lock(self->mu_);
        if (self->available_ > 0 && self->queue_.empty()) {
          --self->available_;
          lock.unlock();
          complete(ex, std::move(handler), {}, {}, Permit(self));
          return;
        }
        auto waiter = std::make_shared<Waiter>();
        waiter->ex = ex;
        waiter->handler = std::move(handler);
        waiter->slot = slot;
        // The cancel handler goes in before the waiter is queued, under the lock: a permit given
        // back on another thread the moment it is queued completes a waiter whose slot is set.
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = waiter;
          std::weak_ptr<AsyncSemaphore> weak_self = self;
          slot.assign([weak_self, weak](asio::cancellation_type) {
            auto w = weak.lock();
            auto sem = weak_self.lock();
            if (!w || !sem) return;
            {
              std::lock_guard lock(sem->mu_);
              if (w->done) return;
              w->done = true;
              std::erase(sem->queue_, w);
            }
            complete(w->ex, std::move(w->handler), w->slot, asio::error::operation_aborted,
                     Permit());
          });
        }
        self->queue_.push_back(waiter);
      },
      asio::use_awaitable);
}

}  // namespace qv
