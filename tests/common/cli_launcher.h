// The CLI launcher and its isolation library as the build made them, for tests that run an
// outside CLI through them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace qv::test {

// The launcher of the build tree; its library lies beside it.
std::filesystem::path built_cli_launcher();

// Copies the built launcher and library into <app_data>/cli-runtime/<release>/, where the
// program's own callers find them; fails the test on error. Returns the launcher's path there.
std::filesystem::path install_cli_launcher(const std::filesystem::path& app_data);

// True while /proc shows the process and it is not a zombie.
bool process_alive(int pid);

// True once every thread of the process is stopped (a SIGSTOP takes effect a moment after it is
// sent; until then the process can still react to what happens around it).
bool process_stopped(int pid);

// True while a live process's command line mentions `dir` (a launcher run from a data folder).
bool process_runs_from(const std::filesystem::path& dir);

// Reads from `fd` until a full line holding `count` process ids arrives (a tool reporting the
// ids of what it started); fails the test when the stream ends first.
std::vector<int> read_pids(int fd, std::size_t count);

}  // namespace qv::test
