// Entry point of the desktop program. The window shell lands later; until then the
// program says so and exits.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "quorvelle_desktop %s: the desktop shell is not built yet\n", QV_APP_VERSION);
  return 0;
}
