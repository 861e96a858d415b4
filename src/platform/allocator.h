// Process-wide tuning of the C allocator for a program that decodes large pictures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qv::platform {

// Keeps blocks up to 256 MiB on the heap and lets up to 256 MiB of freed memory stay there.
// A decoded photo is tens of megabytes; left to the defaults, glibc maps each one afresh and
// unmaps it when freed, so every picture pays first-touch page faults on its whole buffer (about
// a third of an import's time). Call once, before any thread starts.
void tune_allocator_for_pictures();

// Gives the free memory of every allocator arena back to the system. Worth it after work that
// many threads did with large blocks (a parallel import), whose arenas would otherwise keep it.
void hand_back_free_memory();

// Hands the freed heap back to the system once the program has been idle for a moment after a
// large reply; the tuning above would otherwise keep it (an unpaged library view leaves hundreds
// of megabytes behind). Not after every reply: the next call would start on fresh pages, and
// their faults cost a large reply a sixth of its time. One wait, restarted by each large reply;
// small replies cost nothing. Thread-safe; the destructor returns at once, without handing back
// what is still waiting.
class IdleMemoryReturn {
 public:
  static constexpr std::size_t kLargeReply = 4u << 20;
  static constexpr std::chrono::milliseconds kIdle{2000};

  explicit IdleMemoryReturn(std::chrono::milliseconds idle = kIdle,
                            std::function<void()> give_back = hand_back_free_memory);
  ~IdleMemoryReturn();
  IdleMemoryReturn(const IdleMemoryReturn&) = delete;
  IdleMemoryReturn& operator=(const IdleMemoryReturn&) = delete;

  // Call once a reply of `bytes` bytes (and what was built for it) has been freed; likewise once
  // a call's argument of that size (its text and parsed tree) has been.
  void reply_freed(std::size_t bytes);

  // Waits until nothing is left waiting to be handed back, at most `limit`; false when something
  // still is.
  bool wait_until_returned(std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  void run(std::stop_token stop);

  const std::chrono::milliseconds idle_;
  const std::function<void()> give_back_;
  std::mutex mu_;
  std::condition_variable_any changed_;
  std::optional<Clock::time_point> due_;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace qv::platform
