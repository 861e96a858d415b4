// The desktop session's request to end the program (SIGTERM, as at logout).
#pragma once

#include <functional>

namespace qv::platform {

// From now on a SIGTERM calls `request_exit` once, on a thread of its own, instead of ending the
// process outright: the program then leaves its loop and exits the way it always does, and
// every CLI launcher it started ends its run's processes on its parent's death. A second SIGTERM
// ends the process at once, as the default would. Call once per process, early.
void on_termination_request(std::function<void()> request_exit);

}  // namespace qv::platform
