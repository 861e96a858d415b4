// What a CLI launcher's run leaves when the launcher itself was killed outright (SIGKILL of the
// launcher alone, or of the launcher and the program together): the launcher keeps a record of
// its run in runs/ beside itself, naming the run's cgroup where the session delegates one, else
// every descendant with its start time. These calls end what such a record still lists once its
// launcher is gone. A process is signalled only through a pidfd taken before its start time was
// compared, so a process id reused by an unrelated process is never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "support/app_error.h"

namespace qv::platform {

// The start time of a live process (clock ticks after boot, field 22 of /proc/<pid>/stat);
// nothing once it has ended (a zombie counts as ended) or when it cannot be read.
std::optional<std::uint64_t> process_start_time(int pid);

// For each record in `runs_dir` whose launcher is no longer running: kills the run's cgroup (and
// removes it) or each listed process whose start time still matches, waits up to 5 s for them to
// end, then deletes the record. Records of running launchers are left alone; a record whose
// cgroup cannot be removed yet stays for the next call. A missing folder holds no records.
// Returns how many processes were signalled; fails only when the folder cannot be listed.
Result<int> end_abandoned_runs_in(const std::filesystem::path& runs_dir);

// end_abandoned_runs_in() for the runs/ folder of every launcher release under
// `cli_runtime_dir` (<data>/cli-runtime/<release>/runs): what the start-up calls to end what a
// killed program left running.
Result<int> end_abandoned_cli_runs(const std::filesystem::path& cli_runtime_dir);

}  // namespace qv::platform
