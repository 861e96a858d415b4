// The clock that says "now" for anything stored or shown: rows' times, dates in file names, texts
// with a time in them. Code that stamps things takes the clock it is handed (a library's stores
// take their database's, db::Database::clock()); only code that has none handed to it reads
// real_clock(). Elapsed times and deadlines never come from here: they use steady_clock.
//
// The real clock is the system clock. SettableClock stands still at a time a test sets. Both are
// thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace qv {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;

  // Whole seconds / milliseconds since the Unix epoch, rounded down.
  std::int64_t unix_seconds() const;
  std::int64_t unix_millis() const;
};

// The system clock.
const Clock& real_clock();

// A clock that reads what was last set (the Unix epoch until then).
class SettableClock : public Clock {
 public:
  SettableClock() = default;
  explicit SettableClock(std::int64_t unix_seconds) { set_unix_seconds(unix_seconds); }

  std::chrono::system_clock::time_point now() const override;
  void set(std::chrono::system_clock::time_point t);
  void set_unix_seconds(std::int64_t unix_seconds);

 private:
  std::atomic<std::int64_t> nanos_{0};
};

}  // namespace qv
