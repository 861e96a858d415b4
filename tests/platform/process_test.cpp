#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "platform/process_cpu_wait.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using qv::test::ScratchDir;

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", script};
  o.stdout_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  return o;
}

TEST(ProcessTest, CapturesBothStreamsExitCodeAndArgumentsVerbatim) {
  ProcessOptions o = sh("printf '%s|' \"$@\"; echo oops >&2; exit 7");
  // Shell metacharacters in arguments stay plain text: no shell sees them.
  o.args.insert(o.args.end(), {"argv0", "a b", "$(touch x)", "'q'", ""});
  auto r = run_process(o);
  ASSERT_TRUE(r) << format_app_error(r.error());
  EXPECT_EQ(r->out, "a b|$(touch x)|'q'||");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_EQ(r->status.code, 7);
  EXPECT_FALSE(r->status.success());
  EXPECT_FALSE(r->timed_out);
}

TEST(ProcessTest, EnvironmentEditsWorkingFolderAndStdin) {
  ScratchDir dir;
  setenv("QV_PROCESS_TEST_REMOVE", "present", 1);
  ProcessOptions o = sh("echo \"${QV_SET-unset}/${QV_PROCESS_TEST_REMOVE-unset}/$(pwd)\"; cat");
  o.env = {{"QV_SET", "yes"}, {"QV_PROCESS_TEST_REMOVE", std::nullopt}};
  o.cwd = dir.path();
  o.stdin_mode = Stdio::Pipe;
  auto r = run_process(o, {}, "from stdin");
  unsetenv("QV_PROCESS_TEST_REMOVE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out,
            "yes/unset/" + std::filesystem::canonical(dir.path()).string() + "\nfrom stdin");
  EXPECT_TRUE(r->status.success());

  ProcessOptions cleared = sh("echo \"${HOME-none}\"");
  cleared.clear_env = true;
  auto c = run_process(cleared);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out, "none\n");
}

TEST(ProcessTest, OutputBeyondTheCapIsDrainedAndDropped) {
  ProcessOptions o = sh("head -c 300000 /dev/zero");
  RunLimits limits;
  limits.output_cap = 1000;
  auto r = run_process(o, limits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_TRUE(r->status.success());  // the child never blocked on a full pipe
}

TEST(ProcessTest, StartFailuresAreIoErrorsWithTheExecErrno) {
  ProcessOptions missing;
  missing.program = "/nonexistent/quorvelle-no-such-tool";
  auto r = ChildProcess::spawn(missing);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->code, ENOENT);

  ProcessOptions bare;
  bare.program = "quorvelle-no-such-tool-on-path";
  auto b = ChildProcess::spawn(bare);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), AppError::Kind::Io);

  ScratchDir dir;
  ProcessOptions to_file;
  to_file.program = "/bin/true";
  to_file.stdout_mode = Stdio::File;
  to_file.stdout_file = dir / "missing-folder" / "out.txt";
  EXPECT_FALSE(ChildProcess::spawn(to_file));
}

TEST(ProcessTest, BareNamesAreFoundOnPathAndStdoutCanGoToAFile) {
  ScratchDir dir;
  ProcessOptions o;
  o.program = "echo";
  o.args = {"hello"};
  o.stdout_mode = Stdio::File;
  o.stdout_file = dir / "out.txt";
  auto r = run_process(o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  std::ifstream in(dir / "out.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "hello");
}

TEST(ProcessTest, TimeoutKillsTheWholeProcessGroup) {
  // The grandchild keeps our stdout pipe open; the pipe only reaches end of file once the
  // kill reached it too.
  ProcessOptions o = sh("sleep 1000 & echo started; wait");
  o.stderr_mode = Stdio::Null;
  auto child = ChildProcess::spawn(o);
  ASSERT_TRUE(child);
  char buf[64];
  ASSERT_GT(::read(child->stdout_fd(), buf, sizeof buf), 0);

  auto waited = child->wait_for(50ms);
  ASSERT_TRUE(waited);
  EXPECT_FALSE(waited->has_value());  // still running

  child->kill_and_wait();
  ASSERT_TRUE(child->finished());
  EXPECT_EQ(child->try_wait().value()->signal, SIGKILL);

  pollfd p{child->stdout_fd(), POLLIN, 0};
  std::string rest;
  for (;;) {
    ASSERT_GT(::poll(&p, 1, 30000), 0) << "grandchild still holds the pipe";
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
  }
}

TEST(ProcessTest, RunProcessReportsATimeoutAsAnOutcome) {
  ProcessOptions o = sh("echo before; exec sleep 1000");
  RunLimits limits;
  limits.timeout = 2s;  // long enough for a loaded machine to print the first line
  auto r = run_process(o, limits);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_EQ(r->out, "before\n");
}

// With the CPU wait left out, a short job that busy neighbours keep off its CPU for longer than
// the bound still finishes, while a child that sleeps or spins meets the bound as before.
TEST(ProcessTest, TimeWaitingForACpuIsLeftOutOfTheBoundOfAShortCheck) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  RunLimits limits;
  limits.timeout = 2s;  // several times the job's own CPU time
  {
    // The job and sixteen spinning neighbours share one CPU (children inherit this thread's
    // affinity), so the job gets at most a seventeenth of it: well over the bound in wall time.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    std::vector<ChildProcess> hogs;
    for (int i = 0; i < 16; ++i) {
      ProcessOptions spin = sh("while :; do :; done");
      spin.stdout_mode = spin.stderr_mode = Stdio::Null;
      hogs.push_back(ChildProcess::spawn(spin).value());
    }
    auto r = run_process_excluding_cpu_wait(
        sh("i=0; while [ $i -lt 200000 ]; do i=$((i+1)); done; echo done"), limits);
    for (auto& h : hogs) h.kill_and_wait();
    ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out, "done\n");
  }
  for (const char* stuck : {"exec sleep 1000", "while :; do :; done"}) {
    auto r = run_process_excluding_cpu_wait(sh(stuck), limits);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out) << stuck;
    EXPECT_EQ(r->status.signal, SIGKILL) << stuck;
  }
}

TEST(ProcessTest, DestroyingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    ProcessOptions o;
    o.program = "/bin/sleep";
    o.args = {"1000"};
    auto child = ChildProcess::spawn(o);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  // Reaped: the pid is no longer our child.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, DetachedProgramsRunOnTheirOwnAndLeaveNothingToReap) {
  ScratchDir dir;
  const auto fifo = dir / "report";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened first without blocking, so that a program that never starts cannot hang the test.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // A descriptor of ours without close-on-exec, such as a library may leave behind.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c",
            "printf '%s %s %s' \"$PPID\" \"$(cut -d' ' -f6 /proc/$$/stat)\" "
            "\"$(test -e /proc/$$/fd/$1 && echo held || echo closed)\" > \"$0\"",
            fifo.string(), std::to_string(stray)};
  ASSERT_TRUE(spawn_detached(o));
  // Nothing of ours is left: neither the program nor the helper that started it.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  char buf[128] = {};
  std::string report;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0) report.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    if (n < 0) ::poll(&p, 1, 30000);
  }
  ::close(fd);
  ::close(stray);
  long parent = 0, session = 0;
  char fd_state[16] = {};
  ASSERT_EQ(std::sscanf(report.c_str(), "%ld %ld %15s", &parent, &session, fd_state), 3) << report;
  EXPECT_NE(parent, static_cast<long>(::getpid()));
  EXPECT_NE(session, static_cast<long>(::getsid(0)));
  EXPECT_STREQ(fd_state, "closed");

  ProcessOptions missing;
  missing.program = "quorvelle-no-such-tool-on-path";
  auto m = spawn_detached(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().io_error()->code, ENOENT);
  ProcessOptions piped = o;
  piped.stdout_mode = Stdio::Pipe;
  EXPECT_FALSE(spawn_detached(piped));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

bool becomes_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!test::process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The first line of `file` once the program wrote it (bounded).
std::string wait_first_line(const std::filesystem::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !in.eof()) return line;
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(10ms);
  }
}

TEST(ProcessTest, DetachedProcessIsWatchedAndItsWholeGroupKilledUntilReleased) {
  ScratchDir dir;
  // Both streams land in one file with one offset, so neither overwrites the other.
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "echo out; echo err >&2; sleep 1000 & echo $! > \"$0\"; wait",
            (dir / "helper").string()};
  o.stdout_mode = Stdio::File;
  o.stdout_file = dir / "log.txt";
  o.stderr_mode = Stdio::Stdout;
  auto program = DetachedProcess::spawn(o);
  ASSERT_TRUE(program) << format_app_error(program.error());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // not our child: nothing to reap
  EXPECT_EQ(::getpgid(program->pid()), program->pid());
  const pid_t helper = std::stoi(wait_first_line(dir / "helper"));
  EXPECT_FALSE(program->ended().value());

  const pid_t leader = program->pid();
  ASSERT_TRUE(program->kill_group_and_wait());
  EXPECT_TRUE(test::process_gone(leader));
  EXPECT_TRUE(becomes_gone(helper)) << "the program's own child survived";
  std::ifstream log(dir / "log.txt");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_EQ(text.str(), "out\nerr\n");
}

TEST(ProcessTest, DetachedProcessRunsOnWhenReleasedAndDiesWhenAbandoned) {
  ProcessOptions o;
  o.program = "/bin/sleep";
  o.args = {"1000"};
  pid_t released = -1;
  {
    auto program = DetachedProcess::spawn(o);
    ASSERT_TRUE(program);
    released = program->pid();
    program->release();
  }
  EXPECT_FALSE(test::process_gone(released));
  ::kill(released, SIGKILL);

  pid_t abandoned = -1;
  {
    auto program = DetachedProcess::spawn(o);
    ASSERT_TRUE(program);
    abandoned = program->pid();
  }
  EXPECT_TRUE(test::process_gone(abandoned));

  ProcessOptions quick;
  quick.program = "/bin/true";
  auto ended = DetachedProcess::spawn(quick);
  ASSERT_TRUE(ended);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ended->ended().value() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended->ended().value());
  EXPECT_TRUE(ended->kill_group_and_wait());  // harmless once it ended

  ProcessOptions missing;
  missing.program = "/nonexistent/quorvelle-no-such-tool";
  auto m = DetachedProcess::spawn(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().io_error()->code, ENOENT);
}

TEST(ProcessTest, CurrentExecutableIsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), "test_platform");
}

}  // namespace
}  // namespace qv::platform
