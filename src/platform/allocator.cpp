#include "platform/allocator.h"

#include <malloc.h>

namespace qv::platform {

void tune_allocator_for_pictures() {
  constexpr int kBytes = 256 << 20;
  // malloc_trim shrinks only the first arena's top; every other arena keeps what its thread
  // last built (a large reply each), so with one arena per thread the idle return got little back.
  constexpr int kArenas = 2;
  mallopt(M_MMAP_THRESHOLD, kBytes);
  mallopt(M_TRIM_THRESHOLD, kBytes);
  mallopt(M_ARENA_MAX, kArenas);
}

void hand_back_free_memory() { malloc_trim(0); }

IdleMemoryReturn::IdleMemoryReturn(std::chrono::milliseconds idle, std::function<void()> give_back)
    : idle_(idle),
      give_back_(std::move(give_back)),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

IdleMemoryReturn::~IdleMemoryReturn() {
  thread_.request_stop();
  thread_.join();
}

void IdleMemoryReturn::reply_freed(std::size_t bytes) {
  if (bytes < kLargeReply) return;
  {
    std::lock_guard lock(mu_);
    due_ = Clock::now() + idle_;
  }
  changed_.notify_all();
}

bool IdleMemoryReturn::wait_until_returned(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return !due_.has_value(); });
}

void IdleMemoryReturn::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!due_) {
      changed_.wait(lock, stop, [&] { return due_.has_value(); });
      continue;
    }
    const auto due = *due_;
    // Woken early by a later reply (a new due time) or by the stop; else the moment has come.
    if (changed_.wait_until(lock, stop, due, [&] { return due_ != due; })) continue;
    if (stop.stop_requested()) break;
    lock.unlock();
    give_back_();
    lock.lock();
    // A reply that came while the memory was handed back waits its own moment.
    if (due_ == due) due_.reset();
    changed_.notify_all();
  }
}

}  // namespace qv::platform
