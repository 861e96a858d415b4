// Child processes started from an argument vector (never through a shell).
//
// Every child gets its own process group, so a kill reaches whatever it started in turn,
// and asks the kernel to end it when the thread that started it goes away
// (PR_SET_PDEATHSIG), so helpers never outlive the program. Start children from long-lived
// threads (the blocking pool), not from short-lived ones: the parent-death signal follows
// the starting thread.
//
// Thread safety: a `ChildProcess` is used by one thread at a time. Starting children is safe
// from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/app_error.h"

namespace qv::platform {

// Where one of the child's standard streams goes.
enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the parent reads (stdout/stderr) or writes (stdin)
  Inherit,  // the parent's own stream
  File,     // the file named in the options (stdout/stderr: created or truncated)
  Stdout,   // stderr only: the very open file of stdout (one offset, as "2>&1")
};

struct ProcessOptions {
  // The executable. A bare name without '/' is looked up in the PATH the child will see.
  std::filesystem::path program;
  // Arguments after argument 0.
  std::vector<std::string> args;
  // Argument 0; the program path when unset.
  std::optional<std::string> argv0;

  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  std::filesystem::path stdin_file;
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;

  // Start from an empty environment instead of the parent's.
  bool clear_env = false;
  // Variables to set (a value) or remove (nullopt), applied after `clear_env`.
  std::map<std::string, std::optional<std::string>> env;
  // Working folder of the child; the parent's when empty.
  std::filesystem::path cwd;

  // The program is the CLI launcher (cli_runtime/launcher): once it has ended, whatever is left
  // of its process group is killed before it is reaped, and what its run's record (runs/ beside
  // the launcher) still lists is ended, so a launcher killed on its own leaves nothing running.
  bool cli_launcher = false;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // meaningful when signal == 0
  int signal = 0;  // the terminating signal, 0 when it exited normally
  bool success() const { return signal == 0 && code == 0; }
};

// How messages show an exit status: "exit code: N", or "signal: N" for a child a signal ended.
std::string format_exit_status(const ExitStatus& status);

// A started child. Owns the parent ends of its pipes. Destroying a child that still runs
// kills its process group and reaps it, so no zombie or stray helper is left behind.
class ChildProcess {
 public:
  // Starts the child. Fails with an Io error when a pipe cannot be made, a redirection file
  // cannot be opened or the program cannot be executed (the exec's own errno).
  static Result<ChildProcess> spawn(const ProcessOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes; -1 when that stream is not a pipe or was closed.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();

  // The status when the child has ended (it is then reaped), nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // Polls every 25 ms until the child ends or `timeout` passes; nullopt on time-out (the
  // child keeps running).
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Sends SIGKILL to the child's whole process group. Harmless after it ended.
  void kill_group();
  // Kills the group and reaps the child.
  void kill_and_wait();

  bool finished() const { return status_.has_value(); }

 private:
  ChildProcess() = default;
  void release();
  // Reaps the ended child; a launcher's leftovers are ended first (see `cli_launcher`).
  Result<ExitStatus> reap_ended();

  pid_t pid_ = -1;
  // The launcher's runs/ folder; empty for any other child.
  std::filesystem::path launcher_runs_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// A program that lives on its own, as a desktop launcher starts one: in a new session (so in a
// process group of its own), not a child of this process (an intermediate child that exits at
// once is reaped here), with no parent-death signal, inheriting no descriptor beyond its three
// standard streams. It outlives the program and leaves nothing to reap. Until it is released,
// this handle watches it through a pidfd taken before it could run, so a reused process id is
// never mistaken for it, and can stop it with everything it started. Its exit status cannot be
// read. Used by one thread at a time.
class DetachedProcess {
 public:
  // Returns once the program has been executed; fails like ChildProcess::spawn() when it cannot
  // be, and with EINVAL when a stream is asked to be a pipe.
  static Result<DetachedProcess> spawn(const ProcessOptions& options);

  DetachedProcess(DetachedProcess&& other) noexcept;
  DetachedProcess& operator=(DetachedProcess&& other) noexcept;
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;
  // Kills the group unless the program was released or has ended: a start that is abandoned
  // leaves nothing running.
  ~DetachedProcess();

  pid_t pid() const { return pid_; }
  // Whether the program has ended. Io error when its pidfd cannot be polled.
  Result<bool> ended() const;
  // SIGKILL to its whole process group and to the program itself, then waits until the program
  // has ended. Harmless after it ended.
  Result<void> kill_group_and_wait();
  // Lets the program run on; the handle keeps nothing of it.
  void release();

 private:
  DetachedProcess() = default;
  void close();

  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// DetachedProcess::spawn() and release() in one: the program runs on its own at once.
Result<void> spawn_detached(const ProcessOptions& options);

struct RunLimits {
  // The child is killed (with its group) when it runs longer; polled every 25 ms.
  std::chrono::milliseconds timeout{15000};
  // At most this many bytes of each captured stream are kept; the rest is read and dropped
  // so that the child never blocks on a full pipe.
  std::size_t output_cap = 1 << 20;
};

struct RunOutput {
  ExitStatus status;
  bool timed_out = false;  // killed at the deadline; `status` is then the kill's status
  std::string out;         // captured standard output (when it was a pipe)
  std::string err;         // captured standard error (when it was a pipe)
  bool out_truncated = false;
  bool err_truncated = false;
};

// Starts the child, feeds it `input` when stdin is a pipe, drains its piped output while
// it runs, and waits for it within the limits. A time-out is reported in `timed_out`, not
// as an error; errors are failures to start or to watch the child.
Result<RunOutput> run_process(const ProcessOptions& options, const RunLimits& limits = {},
                              std::string_view input = {});

// Path of the running program's own executable.
Result<std::filesystem::path> current_executable();

// True when `path` is a regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);
// The first executable file `name` in the folders of this process's PATH, in order (empty
// entries skipped); nothing when there is none or PATH is unset.
std::optional<std::filesystem::path> find_in_path(std::string_view name);

}  // namespace qv::platform
