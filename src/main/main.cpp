// Entry point of the desktop program. A worker flag as the first argument runs that one job
// and exits; anything else starts the application.
#include <cstdio>
#include <string>
#include <vector>

#include "main/worker_modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto code = qv::app::run_worker_mode(args)) return *code;
  std::fprintf(stderr, "quorvelle_desktop %s: the desktop shell is not built yet\n",
               QV_APP_VERSION);
  return 0;
}
