/*
 * Checks that format_exit_status names the exit code, or the signal when one is set.
 */
#include <gtest/gtest.h>

#include "platform/process.h"

namespace qv::platform {
namespace {

TEST(ExitStatus, MessagesShowTheCodeOrTheSignal) {
  EXPECT_EQ(format_exit_status({.code = 3}), "exit code: 3");
  EXPECT_EQ(format_exit_status({.code = 0}), "exit code: 0");
  EXPECT_EQ(format_exit_status({.code = -1}), "exit code: -1");
  EXPECT_EQ(format_exit_status({.code = 0, .signal = 9}), "signal: 9");

  ProcessOptions o;
  o.program = "/bin/sh";
  // $$ is the shell's own process id, so sh is ended by SIGTERM, number 15, and does not exit.
  o.args = {"-c", "kill -TERM $$"};
  auto ran = run_process(o);
  ASSERT_TRUE(ran);
  EXPECT_EQ(format_exit_status(ran->status), "signal: 15");
}

}  // namespace
}  // namespace qv::platform
