/*
 * Counts free bytes under one mutex; a taken share travels in a shared_ptr that holds no object,
 * and its deleter returns the share.
 */
#include "support/byte_budget.h"

#include <algorithm>

namespace qv {

std::shared_ptr<void> ByteBudget::take(std::uint64_t bytes) {
  const std::uint64_t want = std::min(bytes, total_);
  {
    std::unique_lock lock(mutex_);
    ++waiting_;
    freed_.wait(lock, [&] { return free_ >= want; });
    --waiting_;
    free_ -= want;
  }
  // The budget must outlive every handle it gave out.
  return std::shared_ptr<void>(nullptr, [this, want](void*) { give_back(want); });
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void ByteBudget::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    free_ += bytes;
  }
  // Wakes all waiters, since they want different amounts and one may not fit.
  freed_.notify_all();
}

}  // namespace qv
