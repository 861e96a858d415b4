/*
 * Writes instants as RFC 3339 text by joining three parts: date and time, an optional fraction,
 * and the zone mark. An instant is first split into whole seconds and nanoseconds. The local form
 * shifts the seconds by the zone offset and then reuses the UTC date code.
 */
#include "support/time.h"

#include <fmt/format.h>

#include <ctime>

namespace qv::timeutil {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;

std::string date_time_text(std::int64_t unix_seconds) {
  const std::chrono::sys_seconds t{std::chrono::seconds{unix_seconds}};
  // Rounding down keeps times before 1970 right: -1 gives day -1 and 23:59:59, so the text is
  // "1969-12-31T23:59:59".
  const auto day = floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return {};
  // Expects 0 to 999,999,999, as split delivers. 500,000,000 gives ".500" and 1,500,000 gives
  // ".001500".
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}

// Splits an instant into whole seconds (rounded down) and the nanoseconds past them.
std::pair<std::int64_t, std::int64_t> split(std::chrono::system_clock::time_point t) {
  const auto ns = duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = floor<std::chrono::seconds>(ns);
  return {secs.count(), (ns - secs).count()};
}

const char* mark_text(UtcMark mark) { return mark == UtcMark::Z ? "Z" : "+00:00"; }

}  // namespace

std::string format_rfc3339_utc(std::int64_t unix_seconds, UtcMark mark) {
  return date_time_text(unix_seconds) + mark_text(mark);
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, UtcMark mark) {
  const auto [secs, nanos] = split(t);
  return date_time_text(secs) + fraction_text(nanos) + mark_text(mark);
}

std::string format_rfc3339_local(std::chrono::system_clock::time_point t) {
  const auto [secs, nanos] = split(t);
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  if (::localtime_r(&tt, &local) == nullptr) return format_rfc3339_utc(t, UtcMark::PlusZero);
  const long offset = local.tm_gmtoff;
  // The sign is written apart from the digits: -19800 becomes 19800, which is 5 hours and 1800 /
  // 60 = 30 minutes, so "-05:30".
  const long abs_offset = offset < 0 ? -offset : offset;
  return date_time_text(secs + offset) + fraction_text(nanos) +
         fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_offset / 3600,
                     abs_offset % 3600 / 60);
}

}  // namespace qv::timeutil
