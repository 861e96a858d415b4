// A stand-in for the desktop program around one CLI run, for the lifetime tests (never shipped):
//
//   qv-cli-host <launcher> [launcher arguments...]
//
// Starts the launcher from a long-lived thread, as the blocking pool does, with the same process
// options the program's CLI callers use, prints the launcher's pid on a line of its own, and
// exits the way the desktop program does (std::_Exit, nothing unwound) once a SIGTERM asked it
// to or the launcher has ended and been reaped.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "platform/termination.h"

namespace {

std::mutex done_mu;
std::condition_variable done_cv;
bool done = false;

void finish() {
  std::lock_guard lock(done_mu);
  done = true;
  done_cv.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  qv::platform::on_termination_request(finish);
  qv::platform::ProcessOptions o;
  o.program = argv[1];
  o.args.assign(argv + 2, argv + argc);
  o.cli_launcher = true;
  std::thread([o] {
    auto child = qv::platform::ChildProcess::spawn(o);
    if (!child) std::_Exit(3);
    std::printf("%d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
    (void)child->wait();
    finish();
    // Stays until the process ends: the launcher's parent-death signal follows this thread.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }).detach();
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [] { return done; });
  std::fflush(stdout);
  std::_Exit(0);
}
