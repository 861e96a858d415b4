/*
 * Checks how time stamps are written as RFC 3339 text, in UTC and in the local zone, and that the
 * clock agrees with the system clock. The text tests run tables of instants with their exact
 * expected strings, building those with a sub-second part from seconds and nanoseconds. The
 * local-zone test changes the TZ variable of the whole process and puts it back before it ends.
 */
#include "support/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "support/clock.h"

namespace qv::timeutil {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Adds the two parts after casting each to the system clock's own tick, so a clock coarser than a
// nanosecond would cut the smallest cases down. The nanoseconds may be negative: at(0,
// -250'000'000) is a quarter of a second before the epoch.
system_clock::time_point at(std::int64_t seconds, std::int64_t nanos) {
  return system_clock::time_point(
      std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(seconds)) +
      std::chrono::duration_cast<system_clock::duration>(nanoseconds(nanos)));
}

TEST(Rfc3339, UtcTexts) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},         {1700000000, "2023-11-14T22:13:20Z"},
      {951782400, "2000-02-29T00:00:00Z"},  // leap day
      {-1, "1969-12-31T23:59:59Z"},        {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.seconds), c.text);
  EXPECT_EQ(format_rfc3339_utc(1700000000, UtcMark::PlusZero), "2023-11-14T22:13:20+00:00");
}

TEST(Rfc3339, FractionUsesTheFewestExactDigitGroup) {
  struct Case {
    std::int64_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2023-11-14T22:13:20Z"},
      {500'000'000, "2023-11-14T22:13:20.500Z"},
      {1'000'000, "2023-11-14T22:13:20.001Z"},
      {123'456'000, "2023-11-14T22:13:20.123456Z"},
      {1'000, "2023-11-14T22:13:20.000001Z"},
      {123'456'789, "2023-11-14T22:13:20.123456789Z"},
      {1, "2023-11-14T22:13:20.000000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(at(1700000000, c.nanos)), c.text) << c.nanos;
  }
  // Before the epoch the second is rounded down and the fraction counts up from it.
  EXPECT_EQ(format_rfc3339_utc(at(0, -250'000'000), UtcMark::PlusZero),
            "1969-12-31T23:59:59.750+00:00");
}

TEST(Rfc3339, LocalTextCarriesTheZoneOffset) {
  // The zone is process-wide; this test owns it for its duration.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    const char* text;
  };
  // POSIX TZ offsets count westward, so the sign flips in the text: "CST-8" is eight hours ahead
  // of UTC, and "IST+5:30" turns 22:13:20 into 16:43:20 with -05:30.
  const Case cases[] = {
      {"UTC0", "2023-11-14T22:13:20.500+00:00"},
      {"CST-8", "2023-11-15T06:13:20.500+08:00"},
      {"IST+5:30", "2023-11-14T16:43:20.500-05:30"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(format_rfc3339_local(at(1700000000, 500'000'000)), c.text) << c.tz;
  }
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Clock, NowAgreesWithTheSystemClock) {
  // std::time reads a coarse clock that may lag the precise one; compare with the same clock.
  auto now_s = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = now_s();
  const auto s = real_clock().unix_seconds();
  const auto ms = real_clock().unix_millis();
  const auto after = now_s();
  EXPECT_GE(s, before);
  EXPECT_LE(s, after);
  // The millisecond reading is taken after the second one, so its whole seconds may equal s or be
  // larger if a second boundary passed in between, but not smaller.
  EXPECT_GE(ms / 1000, s);
  EXPECT_LE(ms / 1000, after);
}

}  // namespace
}  // namespace qv::timeutil
