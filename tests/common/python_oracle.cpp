/*
 * Runs a script in a child python3 over piped standard streams; a failed start or a non-zero exit
 * becomes a test failure and an empty result.
 */
#include "common/python_oracle.h"

#include <gtest/gtest.h>

#include "common/child_output.h"
#include "platform/process.h"

namespace qv::test {

bool have_python3() { return have_program("python3"); }

std::string run_python3(std::string_view script, std::string_view input) {
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {"-c", std::string(script)};
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  // Otherwise Python may take the encoding of its pipes from the locale and misread non-ASCII
  // text.
  o.env["PYTHONIOENCODING"] = "utf-8";
  platform::RunLimits limits;
  limits.timeout = std::chrono::seconds(60);
  auto r = platform::run_process(o, limits, input);
  if (!r) {
    ADD_FAILURE() << "python3: " << format_app_error(r.error());
    return "";
  }
  EXPECT_TRUE(r->status.success()) << r->err;
  return r->status.success() ? r->out : "";
}

}  // namespace qv::test
