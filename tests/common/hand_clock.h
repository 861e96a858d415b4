// A clock for the waits behind the loop-pause seam that a test steps by hand: each wait parks
// with its length until the test lets the parked ones run out; a wait that loses its race is
// cancelled as a timer would be.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/local_classification/auto_classification.h"

namespace qv::test {

class HandClock final : public core::local_classification::LoopPause {
 public:
  boost::asio::awaitable<void> wait(std::chrono::milliseconds duration) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(
        co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
    auto parked = std::make_shared<Parked>(Parked{duration, timer});
    {
      std::lock_guard lock(mu_);
      parked_.push_back(parked);
    }
    cv_.notify_all();
    try {
      co_await timer->async_wait(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      std::lock_guard lock(mu_);
      std::erase(parked_, parked);
      if (!parked->ran_out) throw;
    }
  }
  // Waits (up to 60 s) until a wait of `duration` is parked, then lets every such wait run out;
  // false when none came.
  bool run_out(std::chrono::milliseconds duration) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] {
          return std::ranges::any_of(
              parked_, [&](auto& p) { return p->duration == duration && !p->ran_out; });
        })) {
      return false;
    }
    for (auto& p : parked_) {
      if (p->duration != duration || p->ran_out) continue;
      p->ran_out = true;
      boost::asio::post(p->timer->get_executor(), [t = p->timer] { t->cancel(); });
    }
    return true;
  }

 private:
  struct Parked {
    std::chrono::milliseconds duration;
    std::shared_ptr<boost::asio::steady_timer> timer;
    bool ran_out = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Parked>> parked_;
};

}  // namespace qv::test
