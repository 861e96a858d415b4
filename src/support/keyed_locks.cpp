#include "support/keyed_locks.h"

namespace qv {

std::shared_ptr<AsyncSemaphore> KeyedAsyncLocks::lock_for(const std::string& key) {
  std::lock_guard lock(mu_);
  // Forget locks nobody refers to any more, so the map stays as small as the keys in use.
  std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks_[key];
  auto sem = slot.lock();
  if (!sem) {
    sem = AsyncSemaphore::create(1);
    slot = sem;
  }
  return sem;
}

boost::asio::awaitable<AsyncSemaphore::Permit> KeyedAsyncLocks::acquire(const std::string& key) {
  // The permit holds the semaphore, which keeps the key's entry alive while it is held.
  auto sem = lock_for(key);
  co_return co_await sem->acquire();
}

AsyncSemaphore::Permit KeyedAsyncLocks::try_acquire(const std::string& key) {
  return lock_for(key)->try_acquire();
}

std::size_t KeyedAsyncLocks::live_keys() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, weak] : locks_) n += weak.expired() ? 0 : 1;
  return n;
}

}  // namespace qv
