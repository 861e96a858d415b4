// The desktop application on GTK 3 and WebKitGTK 4.1: logging, the single-instance check, the
// built-in configuration, the main window with the embedded pages, the setup step and the event
// loop. Returns the process exit code (101 for a start-up failure); a restart starts the
// program again before returning 0.
#pragma once

namespace qv::shell {

int run_application(int argc, char** argv);

}  // namespace qv::shell
