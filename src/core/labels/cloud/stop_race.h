// Racing a cloud call against the classifier's stop flag, read before the call and every 100 ms
// while it is in flight. For the sources of this folder and the classification engine only: it
// pulls in Asio's operators.
#pragma once

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace qv::core::labels::cloud {

inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// Fires once `stop` is set, looking every 100 ms.
inline boost::asio::awaitable<void> stop_watch(const std::atomic<bool>& stop) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!stop.load()) {
    timer.expires_after(kStopPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// The work's result, or none when the flag was set first (the work is then abandoned).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(boost::asio::awaitable<T> work,
                                                        const std::atomic<bool>& stop) {
  if (stop.load()) co_return std::nullopt;
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (std::move(work) || stop_watch(stop));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace qv::core::labels::cloud
