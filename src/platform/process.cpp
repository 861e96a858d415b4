#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/cli_runs.h"
#include "platform/process_cpu_wait.h"
#include "support/files.h"

extern char** environ;

namespace qv::platform {

std::string format_exit_status(const ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit code: " + std::to_string(status.code);
}
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

Result<std::pair<Fd, Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(AppError::io_errno(errno));
  return std::pair<Fd, Fd>{Fd(p[0]), Fd(p[1])};
}

std::vector<std::string> build_env(const ProcessOptions& o) {
  std::map<std::string, std::string> vars;
  if (!o.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : o.env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// PATH lookup happens in the parent: between fork and exec only async-signal-safe calls
// are allowed, and the search needs allocation.
Result<std::string> resolve_program(const ProcessOptions& o, const std::vector<std::string>& env) {
  std::string prog = o.program.string();
  if (prog.empty()) return fail(AppError::io_errno(ENOENT));
  if (prog.find('/') != std::string::npos) return prog;
  std::string path_var = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env) {
    if (kv.starts_with("PATH=")) {
      path_var = kv.substr(5);
      break;
    }
  }
  int first_err = ENOENT;
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string::npos) end = path_var.size();
    std::string dir = path_var.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + prog;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      first_err = EACCES;
    }
    start = end + 1;
  }
  return fail(AppError::io_errno(first_err));
}

Result<Fd> open_redirect(Stdio mode, const std::filesystem::path& file, bool for_input) {
  if (mode == Stdio::Null) {
    int fd = ::open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return fail(AppError::io_errno(errno));
    return Fd(fd);
  }
  if (mode == Stdio::File) {
    int flags = for_input ? O_RDONLY : (O_WRONLY | O_CREAT | O_TRUNC);
    int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return fail(AppError::io_errno(errno));
    return Fd(fd);
  }
  return Fd();
}

ExitStatus decode_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.code = 128 + s.signal;
  }
  return s;
}

// How long the process has waited on a run queue for a CPU (the second figure of its
// schedstat), or nothing when the kernel does not keep it.
std::optional<std::chrono::nanoseconds> cpu_wait(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long on_cpu = 0, waited = 0;
  const int n = std::fscanf(f, "%llu %llu", &on_cpu, &waited);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  return std::chrono::nanoseconds(waited);
}

// Reads what is available from `fd` into `sink` up to `cap`; returns false at end of file.
bool drain(int fd, std::string& sink, size_t cap, bool& truncated) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t got = std::min(static_cast<size_t>(n), sizeof buf);
      const size_t room = sink.size() < cap ? cap - sink.size() : 0;
      const size_t take = std::min(room, got);
      sink.insert(sink.end(), buf, buf + take);
      if (take < got) truncated = true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

namespace {

// Everything the child needs, made before fork(): afterwards only async-signal-safe calls.
struct ExecPlan {
  std::string prog;
  std::vector<std::string> argv_s;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
  Fd child_fd[3];   // descriptors for the child's 0, 1, 2 (-1 = inherit)
  Fd parent_fd[3];  // the parent ends of pipes
  bool stderr_to_stdout = false;
};

Result<void> plan_exec(const ProcessOptions& o, ExecPlan& plan) {
  plan.env = build_env(o);
  plan.prog = QV_TRY(resolve_program(o, plan.env));
  plan.argv_s.push_back(o.argv0 ? *o.argv0 : o.program.string());
  for (const auto& a : o.args) plan.argv_s.push_back(a);
  for (auto& a : plan.argv_s) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.cwd = o.cwd.string();

  const Stdio modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  const std::filesystem::path* files[3] = {&o.stdin_file, &o.stdout_file, &o.stderr_file};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Pipe) {
      auto [r, w] = QV_TRY(make_pipe());
      if (i == 0) {
        plan.child_fd[i] = std::move(r);
        plan.parent_fd[i] = std::move(w);
      } else {
        plan.child_fd[i] = std::move(w);
        plan.parent_fd[i] = std::move(r);
      }
    } else if (modes[i] == Stdio::Stdout) {
      if (i != 2) return fail(AppError::io_errno(EINVAL));
      plan.stderr_to_stdout = true;
    } else {
      plan.child_fd[i] = QV_TRY(open_redirect(modes[i], *files[i], i == 0));
    }
  }
  return {};
}

// Child side after fork(): reports a failure's errno on `err_fd` (closed by a successful exec).
[[noreturn]] void exec_planned(ExecPlan& plan, int err_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  for (int i = 0; i < 3; ++i) {
    if (plan.child_fd[i].fd >= 0 && ::dup2(plan.child_fd[i].fd, i) < 0) {
      int e = errno;
      (void)!::write(err_fd, &e, sizeof e);
      ::_exit(127);
    }
  }
  if (plan.stderr_to_stdout && ::dup2(1, 2) < 0) {
    int e = errno;
    (void)!::write(err_fd, &e, sizeof e);
    ::_exit(127);
  }
  if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0) {
    int e = errno;
    (void)!::write(err_fd, &e, sizeof e);
    ::_exit(127);
  }
  ::execve(plan.prog.c_str(), plan.argv.data(), plan.envp.data());
  int e = errno;
  (void)!::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

// The errno a child reported before its exec, or 0 once the exec closed the pipe.
int read_exec_errno(const Fd& err_r) {
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_r.fd, &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof exec_errno) ? exec_errno : 0;
}

void reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const ProcessOptions& o) {
  ExecPlan plan;
  QV_TRY(plan_exec(o, plan));
  // Reports an exec failure's errno back to the parent; closed by a successful exec.
  auto [err_r, err_w] = QV_TRY(make_pipe());

  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(AppError::io_errno(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    exec_planned(plan, err_w.fd);
  }
  // Both sides set the group so that a kill right after spawn already reaches it.
  ::setpgid(pid, pid);
  err_w.reset();
  for (auto& f : plan.child_fd) f.reset();

  if (int exec_errno = read_exec_errno(err_r)) {
    reap(pid);
    return fail(AppError::io_errno(exec_errno));
  }

  ChildProcess c;
  c.pid_ = pid;
  if (o.cli_launcher) c.launcher_runs_ = std::filesystem::path(plan.prog).parent_path() / "runs";
  c.stdin_fd_ = plan.parent_fd[0].release();
  c.stdout_fd_ = plan.parent_fd[1].release();
  c.stderr_fd_ = plan.parent_fd[2].release();
  return c;
}

namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reads exactly sizeof(T) bytes; false at end of file or on an error.
template <class T>
bool read_value(const Fd& fd, T& value) {
  ssize_t n;
  do {
    n = ::read(fd.fd, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof value);
}

}  // namespace

Result<DetachedProcess> DetachedProcess::spawn(const ProcessOptions& o) {
  for (Stdio mode : {o.stdin_mode, o.stdout_mode, o.stderr_mode}) {
    if (mode == Stdio::Pipe) return fail(AppError::io_errno(EINVAL));
  }
  ExecPlan plan;
  QV_TRY(plan_exec(o, plan));
  auto [err_r, err_w] = QV_TRY(make_pipe());
  // The program's pid, from the intermediate.
  auto [pid_r, pid_w] = QV_TRY(make_pipe());
  // The program waits on this before its exec, so that its pidfd is taken while its pid is
  // certainly its own.
  auto [go_r, go_w] = QV_TRY(make_pipe());

  pid_t mid = ::fork();
  if (mid < 0) return fail(AppError::io_errno(errno));
  if (mid == 0) {
    // An intermediate that leaves at once: the program becomes the init process's child in a
    // session of its own, so nothing of ours waits for it or has to reap it.
    ::setsid();
    const pid_t program = ::fork();
    if (program < 0) {
      int e = errno;
      (void)!::write(err_w.fd, &e, sizeof e);
      ::_exit(127);
    }
    if (program > 0) {
      (void)!::write(pid_w.fd, &program, sizeof program);
      ::_exit(0);
    }
    // A group of its own (not a session leader, so it never gains a terminal): a kill of the
    // group reaches whatever it starts.
    ::setpgid(0, 0);
    ::close(go_w.fd);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(go_r.fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ::_exit(127);
    // It may outlive us: it must not keep our files and sockets (a listening port) open.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    exec_planned(plan, err_w.fd);
  }
  err_w.reset();
  pid_w.reset();
  go_r.reset();
  for (auto& f : plan.child_fd) f.reset();
  reap(mid);

  pid_t program = -1;
  if (!read_value(pid_r, program)) {
    int e = 0;
    return fail(AppError::io_errno(read_value(err_r, e) && e != 0 ? e : ECHILD));
  }
  DetachedProcess d;
  d.pid_ = program;
  // Closing `go_w` unread makes a waiting program leave without running.
  d.pidfd_ = pidfd_open(program);
  if (d.pidfd_ < 0) {
    const int e = errno;
    d.pid_ = -1;
    return fail(AppError::io_errno(e));
  }
  const char go = 1;
  if (!files::write_all(files::real_file_env(), go_w.fd, std::string_view(&go, 1))) {
    d.close();
    return fail(AppError::io_errno(EPIPE));
  }
  go_w.reset();
  if (int exec_errno = read_exec_errno(err_r)) {
    d.close();
    return fail(AppError::io_errno(exec_errno));
  }
  return d;
}

DetachedProcess::DetachedProcess(DetachedProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)) {}

DetachedProcess& DetachedProcess::operator=(DetachedProcess&& o) noexcept {
  if (this != &o) {
    if (pidfd_ >= 0) (void)kill_group_and_wait();
    close();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
  }
  return *this;
}

DetachedProcess::~DetachedProcess() {
  if (pidfd_ >= 0) (void)kill_group_and_wait();
  close();
}

void DetachedProcess::close() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

void DetachedProcess::release() { close(); }

Result<bool> DetachedProcess::ended() const {
  if (pidfd_ < 0) return fail(AppError::io_errno(EBADF));
  pollfd p{pidfd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(AppError::io_errno(errno));
  return r > 0;
}

Result<void> DetachedProcess::kill_group_and_wait() {
  if (pidfd_ < 0) return fail(AppError::io_errno(EBADF));
  // The group id is ours to use only while its leader has not ended: only then can the id not
  // belong to a group that came later.
  if (auto gone = ended(); gone && !*gone) ::kill(-pid_, SIGKILL);
  ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  pollfd p{pidfd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) return fail(AppError::io_errno(errno));
  }
  close();
  return {};
}

Result<void> spawn_detached(const ProcessOptions& o) {
  auto program = QV_TRY(DetachedProcess::spawn(o));
  program.release();
  return {};
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      launcher_runs_(std::exchange(o.launcher_runs_, {})),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    launcher_runs_ = std::exchange(o.launcher_runs_, {});
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0 && !status_) kill_and_wait();
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Result<ExitStatus> ChildProcess::reap_ended() {
  if (!launcher_runs_.empty()) {
    // The ended launcher is not reaped yet, so its pid, the group's id, cannot have been reused.
    ::kill(-pid_, SIGKILL);
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(AppError::io_errno(errno));
  status_ = decode_status(st);
  if (!launcher_runs_.empty()) (void)end_abandoned_runs_in(launcher_runs_);
  return *status_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(AppError::io_errno(ECHILD));
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(AppError::io_errno(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return QV_TRY(reap_ended());
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(AppError::io_errno(ECHILD));
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(AppError::io_errno(errno));
  return reap_ended();
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = QV_TRY(try_wait());
    if (s) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<ExitStatus>{};
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ChildProcess::kill_group() {
  // The group outlives a reaped leader only while members remain, so the id cannot be
  // reused by another group before we stop using it.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
}

void ChildProcess::kill_and_wait() {
  kill_group();
  (void)wait();
}

namespace {

Result<RunOutput> run_within(const ProcessOptions& options, const RunLimits& limits,
                             std::string_view input, bool exclude_cpu_wait) {
  ChildProcess child = QV_TRY(ChildProcess::spawn(options));
  RunOutput out;

  if (child.stdin_fd() >= 0) {
    // Small inputs only: written before the output is drained. A child that closed its end
    // gets what it read.
    (void)files::write_all(files::real_file_env(), child.stdin_fd(), input);
    child.close_stdin();
  }
  for (int fd : {child.stdout_fd(), child.stderr_fd()}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  bool out_open = child.stdout_fd() >= 0;
  bool err_open = child.stderr_fd() >= 0;
  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + limits.timeout;
  for (;;) {
    pollfd fds[2];
    int nfds = 0;
    if (out_open) fds[nfds++] = {child.stdout_fd(), POLLIN, 0};
    if (err_open) fds[nfds++] = {child.stderr_fd(), POLLIN, 0};
    if (nfds > 0) {
      int r = ::poll(fds, nfds, static_cast<int>(kPollInterval.count()));
      if (r < 0 && errno != EINTR) {
        int e = errno;
        child.kill_and_wait();
        return fail(AppError::io_errno(e));
      }
      for (int i = 0; i < nfds; ++i) {
        if (!fds[i].revents) continue;
        if (fds[i].fd == child.stdout_fd())
          out_open = drain(fds[i].fd, out.out, limits.output_cap, out.out_truncated);
        else
          err_open = drain(fds[i].fd, out.err, limits.output_cap, out.err_truncated);
      }
    }
    auto st = child.try_wait();
    if (!st) {
      child.kill_and_wait();
      return fail(st.error());
    }
    if (*st && !out_open && !err_open) {
      out.status = **st;
      return out;
    }
    if (*st) {
      // Exited; a grandchild may still hold the pipes. Take what is buffered now.
      if (out_open) drain(child.stdout_fd(), out.out, limits.output_cap, out.out_truncated);
      if (err_open) drain(child.stderr_fd(), out.err, limits.output_cap, out.err_truncated);
      out.status = **st;
      return out;
    }
    if (std::chrono::steady_clock::now() >= deadline && exclude_cpu_wait) {
      // Read only once the wall time is up; the child is not reaped yet, so its figures hold.
      if (auto waited = cpu_wait(child.pid()))
        deadline = started + limits.timeout +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(*waited);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      child.kill_and_wait();
      out.timed_out = true;
      out.status = *child.try_wait().value_or(std::nullopt);
      return out;
    }
    if (nfds == 0) std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace

Result<RunOutput> run_process(const ProcessOptions& options, const RunLimits& limits,
                              std::string_view input) {
  return run_within(options, limits, input, false);
}

Result<RunOutput> run_process_excluding_cpu_wait(const ProcessOptions& options,
                                                 const RunLimits& limits) {
  return run_within(options, limits, {}, true);
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError::io(ec));
  return p;
}

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      if (auto p = std::filesystem::path(dir) / name; is_executable_file(p)) return p;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace qv::platform
