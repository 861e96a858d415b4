// Entry point of the desktop program. A worker flag as the first argument runs that one job
// and exits; anything else starts the application.
#include <cstdio>
#include <string>
#include <vector>

#include "main/worker_modes.h"
#include "platform/allocator.h"
#include "shell/gtk/run_application.h"

int main(int argc, char** argv) {
  qv::platform::tune_allocator_for_pictures();
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = qv::app::run_worker_mode(args)) return *code;
  return qv::shell::run_application(argc, argv);
}
