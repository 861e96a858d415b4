/*
 * Derives whole seconds and milliseconds from the virtual now(), so both clocks share the same
 * rounding. The settable clock keeps its time as one atomic nanosecond count, so setting and
 * reading need no lock.
 */
#include "support/clock.h"

namespace qv {
namespace {

using std::chrono::floor;

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::int64_t Clock::unix_seconds() const {
  // Floor, not truncation, matters before the epoch: -1500 ms becomes -2 s, not -1 s.
  return floor<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::int64_t Clock::unix_millis() const {
  return floor<std::chrono::milliseconds>(now().time_since_epoch()).count();
}

const Clock& real_clock() {
  static const SystemClock clock;
  return clock;
}

std::chrono::system_clock::time_point SettableClock::now() const {
  // Acquire pairs with the release store in set(), so writes made before setting the time are
  // visible to a reader that sees it.
  const std::chrono::nanoseconds since_epoch{nanos_.load(std::memory_order_acquire)};
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)};
}

void SettableClock::set(std::chrono::system_clock::time_point t) {
  nanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
               std::memory_order_release);
}

void SettableClock::set_unix_seconds(std::int64_t unix_seconds) {
  set(std::chrono::system_clock::time_point{std::chrono::seconds{unix_seconds}});
}

}  // namespace qv
