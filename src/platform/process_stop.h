// Stopping other processes of the user by the program they run, through pidfds, so that a
// process id reused by an unrelated process is never signalled.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "support/app_error.h"

namespace qv::platform {

struct StopWaits {
  // How long a process may take to end after SIGTERM before it gets SIGKILL.
  std::chrono::milliseconds after_term{30000};
  // How long it may take to disappear after SIGKILL before it counts as a survivor.
  std::chrono::milliseconds after_kill{5000};
};

// The executable of process `pid` as /proc/<pid>/exe names it, without the " (deleted)" that
// the kernel appends once the file was replaced or removed; nothing when it cannot be read.
std::optional<std::filesystem::path> process_executable(int pid);

// Every process whose executable `match` accepts (this process excepted) gets SIGTERM; those
// still running after `after_term` get SIGKILL. Processes whose executable cannot be read (of
// other users, or gone meanwhile) are skipped. Returns how many survived both; fails only when
// /proc cannot be listed.
Result<int> stop_processes(const std::function<bool(const std::filesystem::path&)>& match,
                           const StopWaits& waits = {});

}  // namespace qv::platform
