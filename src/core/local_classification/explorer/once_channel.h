// A channel that carries at most one value from one task to whoever holds the receiving end.
// The explorer analysis uses it three times: the fetched image and the outcome (read, copied,
// by the source-browser commands) and the classifier guard (taken once). Either end may go
// first: a value sent to a gone receiver comes back to the sender, a receiver dropped with a
// value still inside destroys that value (a guard then gives its permit back), and a sender
// dropped without sending wakes every waiter with nothing. Thread-safe; values are destroyed
// outside the channel's lock.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv::core::local_classification::explorer {

template <class T>
class OnceChannel {
  struct Waiter {
    boost::asio::any_io_executor ex;
    std::move_only_function<void(boost::system::error_code)> handler;
    bool done = false;
  };
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::vector<std::shared_ptr<Waiter>> waiters;

    // Called with `mu` held; the handlers run later on their own executors.
    void wake_all() {
      for (auto& w : waiters) {
        w->done = true;
        boost::asio::post(w->ex, [h = std::move(w->handler)]() mutable { std::move(h)({}); });
      }
      waiters.clear();
    }
  };

  // Waits until a value is inside or none can come any more. Throws operation_aborted when the
  // awaiting task is cancelled while it waits.
  static boost::asio::awaitable<void> wait_on(std::shared_ptr<State> state) {
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
        [state](auto raw) {
          auto ex = boost::asio::get_associated_executor(raw);
          auto slot = boost::asio::get_associated_cancellation_slot(raw);
          auto w = std::make_shared<Waiter>();
          w->ex = ex;
          w->handler = [h = std::move(raw)](boost::system::error_code ec) mutable {
            std::move(h)(ec);
          };
          std::unique_lock lock(state->mu);
          if (state->value || state->sender_gone) {
            w->done = true;
            lock.unlock();
            boost::asio::post(ex, [h = std::move(w->handler)]() mutable { std::move(h)({}); });
            return;
          }
          state->waiters.push_back(w);
          lock.unlock();
          if (slot.is_connected()) {
            std::weak_ptr<State> weak_state = state;
            std::weak_ptr<Waiter> weak = w;
            slot.assign([weak_state, weak](boost::asio::cancellation_type) {
              auto s = weak_state.lock();
              auto waiter = weak.lock();
              if (!s || !waiter) return;
              {
                std::lock_guard lock(s->mu);
                if (waiter->done) return;
                waiter->done = true;
                std::erase(s->waiters, waiter);
              }
              boost::asio::post(waiter->ex, [h = std::move(waiter->handler)]() mutable {
                std::move(h)(boost::asio::error::operation_aborted);
              });
            });
          }
        },
        boost::asio::use_awaitable);
  }

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      close();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Sender() { close(); }

    // Hands `value` over; returns it when the receiver is gone (or after a first send).
    std::optional<T> send(T value) {
      if (!state_) return value;
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone || state_->value || state_->sender_gone) return value;
      state_->value.emplace(std::move(value));
      state_->sender_gone = true;  // written once
      state_->wake_all();
      return std::nullopt;
    }
    bool receiver_gone() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mu);
      return state_->receiver_gone;
    }

   private:
    friend class OnceChannel;
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
      if (!state_) return;
      std::lock_guard lock(state_->mu);
      state_->sender_gone = true;
      state_->wake_all();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      state_ = std::move(o.state_);
      return *this;
    }
    ~Receiver() { close(); }

    // Whether a value is inside (not taken yet).
    bool ready() const {
      std::lock_guard lock(state_->mu);
      return state_->value.has_value();
    }
    // Whether nothing will ever arrive: the sender is gone and nothing is inside.
    bool closed() const {
      std::lock_guard lock(state_->mu);
      return !state_->value && state_->sender_gone;
    }
    // A copy of the value, if any.
    std::optional<T> peek() const requires std::copy_constructible<T> {
      std::lock_guard lock(state_->mu);
      return state_->value;
    }
    // Takes the value out, if any.
    std::optional<T> try_take() {
      std::lock_guard lock(state_->mu);
      std::optional<T> out(std::move(state_->value));
      state_->value.reset();
      return out;
    }
    // Waits until a value is inside or none can come any more. Throws operation_aborted when
    // the awaiting task is cancelled while it waits.
    boost::asio::awaitable<void> wait() { return wait_on(state_); }

    // Another look at this receiving side that does not own it: it waits and peeks, and
    // dropping it closes nothing. For a reader that must not hold the owner's lock while it
    // waits.
    class Watcher {
     public:
      boost::asio::awaitable<void> wait() { return wait_on(state_); }
      std::optional<T> peek() const requires std::copy_constructible<T> {
        std::lock_guard lock(state_->mu);
        return state_->value;
      }

     private:
      friend class Receiver;
      explicit Watcher(std::shared_ptr<State> s) : state_(std::move(s)) {}
      std::shared_ptr<State> state_;
    };
    Watcher watch() const { return Watcher(state_); }

   private:
    friend class OnceChannel;
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    void close() {
      if (!state_) return;
      std::unique_lock lock(state_->mu);
      state_->receiver_gone = true;
      std::optional<T> left(std::move(state_->value));
      state_->value.reset();
      lock.unlock();
      // `left` is destroyed here, after the lock: a guard inside takes the status lock.
    }
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace qv::core::local_classification::explorer
