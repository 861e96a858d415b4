// A shared allowance of bytes that threads take from and give back, so that the memory held by
// work in flight stays bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv {

class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t total) : total_(total == 0 ? 1 : total), free_(total_) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `bytes` are free and takes them until the returned handle is dropped. A request
  // larger than the whole budget takes all of it, so it runs alone rather than never.
  std::shared_ptr<void> take(std::uint64_t bytes);

  std::uint64_t total() const { return total_; }
  // Threads waiting in `take` right now; lets a test see work held back by the budget.
  std::size_t waiting() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t total_;
  std::uint64_t free_;
  std::size_t waiting_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
};

}  // namespace qv
