// A stand-in for the launcher's isolation library whose set-up never finishes, so that a test
// can prove the launcher's bound on it: the tool must never run.
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int quorvelle_cli_isolation_setup(void) {
  for (;;) pause();
}
