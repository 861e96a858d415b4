/*
 * Runs child programs for tests and collects what they print. In ChildOutput, read_some is the one
 * place that takes bytes from the pipes: it feeds the full text and the list of finished lines,
 * from which wait_for_line takes its matches, while wait_exit and report call it to empty the
 * pipes. The free functions run a program in one go, search PATH and look up a process in /proc.
 */
#include "common/child_output.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qv::test {

ChildOutput::ChildOutput(const std::filesystem::path& program, std::vector<std::string> args,
                         std::map<std::string, std::optional<std::string>> env) {
  platform::ProcessOptions opt;
  opt.program = program;
  opt.args = std::move(args);
  opt.stdout_mode = platform::Stdio::Pipe;
  opt.stderr_mode = platform::Stdio::Pipe;
  opt.env = std::move(env);
  auto c = platform::ChildProcess::spawn(opt);
  if (!c) {
    ADD_FAILURE() << "cannot start " << program << ": " << format_app_error(c.error());
    // child_ stays empty here, and the other methods test for that, so a test that goes on gets
    // -1, no line or "not started".
    return;
  }
  child_.emplace(std::move(*c));
}

int ChildOutput::read_some(std::chrono::milliseconds budget) {
  if (!child_) return -1;
  // poll skips an entry whose descriptor is -1; without this an ended stream would report itself
  // ready on each call and turn the waits into a busy loop.
  pollfd fds[2] = {{eof_[0] ? -1 : child_->stdout_fd(), POLLIN, 0},
                   {eof_[1] ? -1 : child_->stderr_fd(), POLLIN, 0}};
  if (fds[0].fd < 0 && fds[1].fd < 0) return -1;
  int rc = ::poll(fds, 2, static_cast<int>(budget.count()));
  // A timeout and an interrupted poll both count as nothing read, which callers answer by checking
  // their own deadline.
  if (rc <= 0) return 0;
  int total = 0;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[8192];
    auto n = ::read(fds[i].fd, buf, sizeof(buf));
    if (n <= 0) {
      eof_[i] = true;
      continue;
    }
    total += static_cast<int>(n);
    all_.append(buf, static_cast<std::size_t>(n));
    pending_[i].append(buf, static_cast<std::size_t>(n));
    std::size_t pos;
    // Each stream has its own unfinished tail, so chunks of the two never join into one line.
    // After "ab\ncd" the line "ab" is stored and "cd" waits for its newline; until then only
    // output() shows it.
    while ((pos = pending_[i].find('\n')) != std::string::npos) {
      lines_.push_back(pending_[i].substr(0, pos));
      pending_[i].erase(0, pos + 1);
    }
  }
  // Bytes that arrived in this round are reported first; the end of both streams then shows on the
  // next call.
  if (total == 0 && eof_[0] && eof_[1]) return -1;
  return total;
}

std::optional<std::string> ChildOutput::wait_for_line(
    const std::function<bool(const std::string&)>& match, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (next_line_ < lines_.size()) {
      // The index moves on whether or not the line matches, so a later wait starts after the lines
      // already looked at and cannot find an earlier one.
      const auto& line = lines_[next_line_++];
      if (match(line)) return line;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Waiting at most a second per round keeps the deadline check above coming round.
    if (read_some(std::min(left, std::chrono::milliseconds(1000))) < 0 &&
        next_line_ >= lines_.size()) {
      return std::nullopt;  // both streams ended and every line was seen
    }
  }
}

int ChildOutput::wait_exit(std::chrono::seconds timeout) {
  if (!child_) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto st = child_->try_wait();
    if (st && *st) {
      // What the child wrote just before ending may still be in the pipes. The zero budget ends
      // the loop as soon as nothing is ready, even if another process still holds a pipe open.
      while (read_some(std::chrono::milliseconds(0)) > 0) {
      }
      return (*st)->signal == 0 ? (*st)->code : -1;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child_->kill_and_wait();
      return -1;
    }
    // Draining the pipes keeps the child from blocking on a full one while it ends.
    read_some(std::chrono::milliseconds(100));
  }
}

std::string ChildOutput::report() {
  if (!child_) return "not started";
  auto st = child_->try_wait();
  while (read_some(std::chrono::milliseconds(0)) > 0) {
  }
  std::string how;
  if (!st) {
    how = "its status cannot be read: " + format_app_error(st.error());
  } else if (!*st) {
    how = "still running";
  } else if ((*st)->signal != 0) {
    const char* name = ::sigabbrev_np((*st)->signal);
    how = "ended by signal " + std::to_string((*st)->signal) + " (SIG" + (name ? name : "?") + ")";
  } else {
    how = "exited with code " + std::to_string((*st)->code);
  }
  return how + "; its output:\n" + all_;
}

bool have_program(const std::string& command) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / command).c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::string run_program(const std::string& program, std::vector<std::string> args,
                        std::string_view input, bool may_fail) {
  platform::ProcessOptions opt;
  opt.program = program;
  opt.args = std::move(args);
  opt.stdin_mode = input.empty() ? platform::Stdio::Null : platform::Stdio::Pipe;
  opt.stdout_mode = platform::Stdio::Pipe;
  opt.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(opt, {.timeout = std::chrono::seconds(120)}, input);
  EXPECT_TRUE(r.has_value()) << program;
  if (!r) return {};
  if (!may_fail) EXPECT_EQ(r->status.code, 0) << program << ": " << r->err;
  return r->out;
}

bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // The process name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that counts. In "42 (a) b) Z 1" it is at index 8, and the state letter at 10.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace qv::test
