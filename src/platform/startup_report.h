// What the start of this process cost: how many shared objects the loader mapped, and how long
// after launch (the exec) the caller reached its point of asking.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv::platform {

struct StartupReport {
  std::size_t shared_objects = 0;       // the program and every library mapped so far
  std::optional<long> ms_since_launch;  // to the kernel's 10 ms tick; none when unreadable
};

StartupReport startup_report();

// "start-up: <n> shared objects loaded, <ms> ms after launch" (the time left out when unknown).
std::string describe(const StartupReport& report);

}  // namespace qv::platform
