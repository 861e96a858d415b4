/*
 * Passes generation events between coroutines through one mutex-guarded state that the sender and
 * receiver handles share. A send hands its event to a waiting receive, puts it in the queue, or
 * parks itself with the event when the queue is full; a receive takes the front event and moves
 * the oldest parked send into the freed place. Whoever takes a parked waiter out marks it done
 * under the mutex, and its handler is posted after the mutex is released. Dropping the last
 * sender, dropping the receiver and cancelling a wait all end waits by this same route.
 */
#include "core/generation/progress_channel.h"

#include <algorithm>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

namespace qv::core::generation {

namespace asio = boost::asio;
using boost::system::error_code;
using SendHandler = std::move_only_function<void(error_code, bool)>;
using ReceiveHandler = std::move_only_function<void(error_code, std::optional<GenerationEvent>)>;

namespace detail {

struct SendWaiter {
  asio::any_io_executor ex;
  SendHandler handler;
  GenerationEvent event;
  // Set under the state's mutex by whichever side claims the waiter (a receive, the receiver
  // leaving or a cancellation), so the move-only handler is completed once.
  bool done = false;
};

struct ReceiveWaiter {
  asio::any_io_executor ex;
  ReceiveHandler handler;
  bool done = false;
};

// Two rules hold whenever the mutex is free: a waiting receiver means an empty queue, and waiting
// senders mean a full one. The order of events rests on both.
struct ProgressState {
  std::mutex mu;
  std::size_t capacity = kProgressChannelCapacity;
  std::deque<GenerationEvent> queue;
  std::deque<std::shared_ptr<SendWaiter>> senders;  // full queue: their events wait here, in order
  std::shared_ptr<ReceiveWaiter> receiver;          // waits only on an empty queue
  bool closed = false;                              // every sender is gone
  bool receiver_gone = false;
};

// Completions always run on the waiter's own executor, never inside the state's mutex.
void finish_send(asio::any_io_executor ex, SendHandler h, error_code ec, bool ok) {
  asio::post(ex, [h = std::move(h), ec, ok]() mutable { std::move(h)(ec, ok); });
}

void finish_receive(asio::any_io_executor ex, ReceiveHandler h, error_code ec,
                    std::optional<GenerationEvent> event) {
  asio::post(ex, [h = std::move(h), ec, e = std::move(event)]() mutable {
    std::move(h)(ec, std::move(e));
  });
}

struct SenderLink {
  std::shared_ptr<ProgressState> state;
  // Runs when the last copy of the sender is gone. Queued events stay for later receives; a
  // receive already waiting has an empty queue, so it can be ended with nothing at once.
  ~SenderLink() {
    std::shared_ptr<ReceiveWaiter> waiting;
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
      waiting = std::move(state->receiver);
      if (waiting) waiting->done = true;
    }
    if (waiting) finish_receive(waiting->ex, std::move(waiting->handler), {}, std::nullopt);
  }
};

}  // namespace detail

using detail::ProgressState;
using detail::ReceiveWaiter;
using detail::SendWaiter;

namespace {

// Through use_awaitable the error code surfaces as an exception in the waiting coroutine, so the
// false beside it is not seen there.
void finish_aborted(SendWaiter& w) {
  detail::finish_send(w.ex, std::move(w.handler), asio::error::operation_aborted, false);
}
void finish_aborted(ReceiveWaiter& w) {
  detail::finish_receive(w.ex, std::move(w.handler), asio::error::operation_aborted, std::nullopt);
}

// A cancelled wait leaves the channel (`leave` runs under its mutex) and completes with
// operation_aborted, unless it completed first.
template <class Waiter, class Leave>
void leave_on_cancel(asio::cancellation_slot slot, const std::shared_ptr<ProgressState>& state,
                     const std::shared_ptr<Waiter>& waiter, Leave leave) {
  if (!slot.is_connected()) return;
  // Weak pointers keep the slot's handler from prolonging the life of a finished waiter or of the
  // channel; if either is gone there is nothing left to cancel.
  std::weak_ptr<Waiter> weak = waiter;
  std::weak_ptr<ProgressState> weak_state = state;
  slot.assign([weak, weak_state, leave](asio::cancellation_type) {
    auto w = weak.lock();
    auto s = weak_state.lock();
    if (!w || !s) return;
    {
      std::lock_guard lock(s->mu);
      if (w->done) return;
      w->done = true;
      leave(*s, w);
    }
    finish_aborted(*w);
  });
}

}  // namespace

std::pair<ProgressSender, ProgressReceiver> make_progress_channel(std::size_t capacity) {
  auto state = std::make_shared<ProgressState>();
  // At least 1, because with 0 every send that finds no waiting receive would park, while a
  // receive looks only at the queue and would never find it.
  state->capacity = std::max<std::size_t>(capacity, 1);
  auto link = std::make_shared<detail::SenderLink>();
  link->state = state;
  return {ProgressSender(std::move(link)), ProgressReceiver(std::move(state))};
}

asio::awaitable<bool> ProgressSender::send(GenerationEvent event) const {
  // Read when the coroutine first runs, so the sender object must still exist then. From there the
  // send holds the state but not the link, and does not keep the channel open.
  auto state = link_->state;
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code, bool)>(
      [state, event = std::move(event)](auto raw) mutable {
        asio::any_io_executor ex = asio::get_associated_executor(raw);
        auto slot = asio::get_associated_cancellation_slot(raw);
        SendHandler handler = [h = std::move(raw)](error_code ec, bool ok) mutable {
          std::move(h)(ec, ok);
        };
        std::unique_lock lock(state->mu);
        if (state->receiver_gone) {
          lock.unlock();
          detail::finish_send(ex, std::move(handler), {}, false);
          return;
        }
        // Moving the pointer out also clears the slot. The queue is empty while a receive waits,
        // so handing the event over directly overtakes nothing.
        if (auto r = std::move(state->receiver)) {
          r->done = true;
          lock.unlock();
          detail::finish_receive(r->ex, std::move(r->handler), {}, std::move(event));
          detail::finish_send(ex, std::move(handler), {}, true);
          return;
        }
        // Room here implies that no send is parked, so a new event cannot pass an older one. With
        // the default capacity of 64 and no receive, sends 1 to 64 complete at once and the 65th
        // parks.
        if (state->queue.size() < state->capacity) {
          state->queue.push_back(std::move(event));
          lock.unlock();
          detail::finish_send(ex, std::move(handler), {}, true);
          return;
        }
        auto waiter = std::make_shared<SendWaiter>(
            SendWaiter{ex, std::move(handler), std::move(event), false});
        state->senders.push_back(waiter);
        lock.unlock();
        leave_on_cancel(slot, state, waiter,
                        [](ProgressState& st, const std::shared_ptr<SendWaiter>& w) {
                          // The event lives in the waiter, so removing the waiter withdraws the
                          // event too.
                          std::erase(st.senders, w);
                        });
      },
      asio::use_awaitable);
}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& o) noexcept {
  if (this != &o) {
    // Releases the senders of the channel held so far before its state is replaced; without the
    // self check this would abandon the receiver's own channel.
    leave();
    state_ = std::move(o.state_);
  }
  return *this;
}

ProgressReceiver::~ProgressReceiver() { leave(); }

void ProgressReceiver::leave() {
  // Emptying state_ first makes a second call, or one on a moved-from receiver, do nothing.
  auto state = std::move(state_);
  if (!state) return;
  std::deque<std::shared_ptr<SendWaiter>> waiting;
  {
    std::lock_guard lock(state->mu);
    state->receiver_gone = true;
    state->queue.clear();
    waiting.swap(state->senders);
    // Marked before the mutex is released, so that a cancellation arriving now does not complete
    // the same send again.
    for (auto& w : waiting) w->done = true;
  }
  for (auto& w : waiting) detail::finish_send(w->ex, std::move(w->handler), {}, false);
}

asio::awaitable<std::optional<GenerationEvent>> ProgressReceiver::receive() {
  auto state = state_;
  return asio::async_initiate<decltype(asio::use_awaitable),
                              void(error_code, std::optional<GenerationEvent>)>(
      [state](auto raw) {
        asio::any_io_executor ex = asio::get_associated_executor(raw);
        auto slot = asio::get_associated_cancellation_slot(raw);
        ReceiveHandler handler = [h = std::move(raw)](error_code ec,
                                                      std::optional<GenerationEvent> e) mutable {
          std::move(h)(ec, std::move(e));
        };
        std::unique_lock lock(state->mu);
        if (!state->queue.empty()) {
          GenerationEvent event = std::move(state->queue.front());
          state->queue.pop_front();
          // Refilling under the same lock keeps the queue full while others are parked. With
          // capacity 2, A and B queued and C parked, this receive returns A, leaves B then C, and
          // C's send completes with true.
          std::shared_ptr<SendWaiter> moved_up;
          if (!state->senders.empty()) {
            moved_up = std::move(state->senders.front());
            state->senders.pop_front();
            moved_up->done = true;
            state->queue.push_back(std::move(moved_up->event));
          }
          lock.unlock();
          if (moved_up) detail::finish_send(moved_up->ex, std::move(moved_up->handler), {}, true);
          detail::finish_receive(ex, std::move(handler), {}, std::move(event));
          return;
        }
        // Tested only after the queue, so events sent before the close are still delivered.
        if (state->closed) {
          lock.unlock();
          detail::finish_receive(ex, std::move(handler), {}, std::nullopt);
          return;
        }
        auto waiter = std::make_shared<ReceiveWaiter>(ReceiveWaiter{ex, std::move(handler), false});
        // There is a single slot, so a new receive must not start while another is waiting.
        state->receiver = waiter;
        lock.unlock();
        leave_on_cancel(slot, state, waiter,
                        [](ProgressState& st, const std::shared_ptr<ReceiveWaiter>& w) {
                          if (st.receiver == w) st.receiver.reset();
                        });
      },
      asio::use_awaitable);
}

}  // namespace qv::core::generation
