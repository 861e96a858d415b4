// Reading a child test program's output until it prints a marker line: the crash tests' children
// print one when they stop at the chosen point, and wait there to be killed.
#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace qv::test {

// Appends the child's output to `seen` until it holds `marker`; false when the output ends, or
// nothing comes for two minutes, before that.
bool wait_for_marker(platform::ChildProcess& child, std::string& seen, std::string_view marker);

}  // namespace qv::test
