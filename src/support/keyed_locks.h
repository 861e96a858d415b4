// One fair asynchronous lock per key (a run id, a run and call id), made on first use and gone
// once nobody holds or waits for it. Calls for one key run one after another; other keys are not
// held up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/async_semaphore.h"

namespace qv {

class KeyedAsyncLocks {
 public:
  // Waits, in arrival order, until the key's lock is free; the permit keeps it until dropped.
  boost::asio::awaitable<AsyncSemaphore::Permit> acquire(const std::string& key);
  // The key's lock when it is free and nobody waits; an empty permit otherwise.
  AsyncSemaphore::Permit try_acquire(const std::string& key);
  // Keys with a lock that somebody still holds or waits for (for tests).
  std::size_t live_keys() const;

 private:
  std::shared_ptr<AsyncSemaphore> lock_for(const std::string& key);

  mutable std::mutex mu_;
  std::map<std::string, std::weak_ptr<AsyncSemaphore>> locks_;
};

}  // namespace qv
