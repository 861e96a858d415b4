// Runs one awaitable on a runtime and waits for its value, for benchmarks that time a task as a
// whole.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <future>

#include "support/runtime.h"

namespace qv::bench {

template <class T>
T await(Runtime& rt, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  rt.spawn([&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(task)); });
  return future.get();
}

}  // namespace qv::bench
