// A program started for a test with its standard output and error captured, and a wait for a
// line that the test expects (bounded, never a fixed sleep). The child and everything it
// started (its process group) are killed when the object goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace qv::test {

class ChildOutput {
 public:
  // Starts `program` with `args` and the extra environment `env` (a nullopt value removes a
  // variable). Fails the test when it cannot start.
  ChildOutput(const std::filesystem::path& program, std::vector<std::string> args,
              std::map<std::string, std::optional<std::string>> env = {});

  // Reads output until a line satisfies `match` (returned), the child's streams end, or
  // `timeout` passes (nothing).
  std::optional<std::string> wait_for_line(const std::function<bool(const std::string&)>& match,
                                           std::chrono::seconds timeout = std::chrono::seconds(90));
  // Waits for the child to end (killing it after `timeout`) and returns its exit code, or -1
  // when it was killed or ended by a signal.
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(90));

  // Everything read so far, both streams interleaved by line.
  const std::string& output() const { return all_; }
  // For a failure message: how the child ended (its exit code, or the signal that ended it) or
  // that it still runs, then everything it wrote, what was left in its pipes included.
  std::string report();
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  // Bytes read within `budget`; -1 once both streams have ended.
  int read_some(std::chrono::milliseconds budget);

  std::optional<platform::ChildProcess> child_;
  std::string all_;
  std::string pending_[2];
  bool eof_[2] = {false, false};
  std::vector<std::string> lines_;
  std::size_t next_line_ = 0;
};

// True when process `pid` has ended: no entry in /proc, or a zombie that only waits for its
// reaper (a program detached from the test is reaped by the init process, in its own time).
bool process_gone(pid_t pid);

// True when `command` is found on PATH.
bool have_program(const std::string& command);

// Runs a program to its end (two minutes at most) with `input` on its standard input, and gives
// its standard output; unless `may_fail`, fails the test when it does not exit with 0.
std::string run_program(const std::string& program, std::vector<std::string> args,
                        std::string_view input = {}, bool may_fail = false);

}  // namespace qv::test
