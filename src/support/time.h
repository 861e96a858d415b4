// Clock readings and RFC 3339 texts. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qv::timeutil {

// How a zero UTC offset is written: "Z" or "+00:00" (texts compared byte by byte elsewhere
// need one or the other).
enum class UtcMark { Z, PlusZero };

// "YYYY-MM-DDThh:mm:ss" then the mark, e.g. 1700000000 -> "2023-11-14T22:13:20Z".
std::string format_rfc3339_utc(std::int64_t unix_seconds, UtcMark mark = UtcMark::Z);
// The same for an instant with a fraction: "." and 3, 6 or 9 digits (the fewest that show the
// fraction exactly) only when the instant is not a whole second.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t, UtcMark mark = UtcMark::Z);
// The instant in the local time zone with its offset ("+08:00", "-05:30", "+00:00"), fraction
// as above.
std::string format_rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace qv::timeutil
