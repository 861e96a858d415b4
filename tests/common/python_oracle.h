// Python 3 as an independent oracle for JSON texts and digests: a short script reads the test's
// input on standard input and prints its answer.
#pragma once

#include <string>
#include <string_view>

namespace qv::test {

// True when python3 can be started.
bool have_python3();
// Runs `python3 -c script` with `input` on standard input and returns its standard output; fails
// the test (and returns "") when it does not exit with 0.
std::string run_python3(std::string_view script, std::string_view input);

}  // namespace qv::test
