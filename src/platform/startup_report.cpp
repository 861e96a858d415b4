/*
 * Counts the loaded objects and works out the time since launch as the boot clock minus this
 * process's start time, then renders both as one line of text.
 */
#include "platform/startup_report.h"

#include <fmt/format.h>
#include <link.h>
#include <time.h>
#include <unistd.h>

#include "platform/cli_runs.h"

namespace qv::platform {

StartupReport startup_report() {
  StartupReport r;
  ::dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* count) {
        ++*static_cast<std::size_t*>(count);
        // A non-zero result would end the walk at this object.
        return 0;
      },
      &r.shared_objects);
  const auto started = process_start_time(static_cast<int>(::getpid()));
  const long ticks = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  if (started && ticks > 0 && ::clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
    const long now_ms = now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
    // Multiplying before dividing keeps the fraction of a second: 12345 ticks at 100 per second
    // give 123450 ms, not 123000.
    const long start_ms = static_cast<long>(*started * 1000 / static_cast<std::uint64_t>(ticks));
    if (now_ms >= start_ms) r.ms_since_launch = now_ms - start_ms;
  }
  return r;
}

std::string describe(const StartupReport& report) {
  std::string out = fmt::format("start-up: {} shared objects loaded", report.shared_objects);
  if (report.ms_since_launch) out += fmt::format(", {} ms after launch", *report.ms_since_launch);
  return out;
}

}  // namespace qv::platform
