// cli-launcher: starts an outside CLI that keeps a login, tied to this launcher's lifetime.
//
//   cli-launcher [--plain] <tool> [arguments...]
//
// The tool inherits the launcher's standard streams, environment and working folder, and its
// arguments reach exec unchanged. The launcher's exit code is the tool's (128 + the signal for
// a tool a signal ended), or 125 when the launcher itself fails.
//
// Lifetime: the caller starts the launcher in a new process group; the tool stays in it, dies
// with the launcher (parent-death signal), and the launcher is a child subreaper, so when the
// tool ends, or SIGTERM/SIGINT/SIGHUP arrive, or the launcher's parent ends (its parent-death
// signal is SIGTERM), it kills every descendant that is left, re-parented ones and those in
// sessions of their own included, before it exits.
//
// What a SIGKILL of the launcher alone would leave behind is kept findable: where the user's
// session delegates a cgroup, the launcher moves itself into a cgroup of its own for the run;
// else it keeps a record of its descendants (pid and start time, refreshed while the tool runs)
// in runs/ beside itself. Either is named in the run's record, which the program uses to end
// what is left once the launcher is gone; a launcher that ends normally removes both.
//
// Isolated mode (no --plain): before the forked tool may exec, it loads cli-registry.so from the
// launcher's folder and runs its set-up; the launcher waits at most 30 s for the outcome on a
// status pipe. When the set-up is refused, fails or overruns, the tool dies before exec.
//
// Self-contained on purpose: only the C library, no C++ runtime.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kFailure = 125;
constexpr int kSetupLimitMs = 30000;
constexpr char kLibraryName[] = "cli-registry.so";
constexpr char kSetupSymbol[] = "quorvelle_cli_isolation_setup";
constexpr int kRecordRefreshMs = 200;
constexpr int kMaxRecorded = 4096;
constexpr unsigned long kCgroup2Magic = 0x63677270;
constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
constexpr char kCredentialsText[] =
    "Quorvelle: private CLI credentials unavailable; shared login was not used.\n";

void print_start_failure(int err) {
  fprintf(stderr, "Quorvelle: cannot start isolated CLI (%d)\n", err);
}

// ---- isolation set-up, in the forked tool before exec ---------------------------------------

// What the tool reports on the status pipe when the set-up refused it; any other value there is
// exec's errno, and no value at all means the exec succeeded.
constexpr int kRefused = -1;

// True when the library beside the launcher accepts this run.
bool isolation_accepted(const char* self_path) {
  char library[4096 + sizeof(kLibraryName)];
  const char* slash = strrchr(self_path, '/');
  const size_t dir_length = slash ? static_cast<size_t>(slash - self_path + 1) : 0;
  memcpy(library, self_path, dir_length);
  memcpy(library + dir_length, kLibraryName, sizeof(kLibraryName));
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return false;
  using SetupFn = int (*)();
  auto setup = reinterpret_cast<SetupFn>(dlsym(handle, kSetupSymbol));
  return setup != nullptr && setup() == 0;
}

bool is_stop_signal(int s) { return s == SIGTERM || s == SIGINT || s == SIGHUP; }

// True when a stop signal (or the parent's death) is among those `signals` holds.
bool stop_requested(int signals) {
  signalfd_siginfo info;
  while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (is_stop_signal(static_cast<int>(info.ssi_signo))) return true;
  }
  return false;
}

enum class Wait { kValue, kOverrun, kStopped };

// The tool's outcome before it runs: its status value, 0 for a successful exec. The wait is
// bounded in isolated mode and ends early on a stop signal.
Wait read_status(int fd, int signals, bool bounded, int* value) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {signals, POLLIN, 0}};
    const int r = poll(p, 2, bounded ? kSetupLimitMs : -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Wait::kOverrun;
    if (p[0].revents != 0) break;
    if (stop_requested(signals)) return Wait::kStopped;
  }
  ssize_t n;
  while ((n = read(fd, value, sizeof *value)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof *value)) *value = 0;
  return Wait::kValue;
}

// ---- ending every descendant -----------------------------------------------------------------

// Calls `visit` with each child of `pid` (all its threads' children), then walks that child's
// own; a false from `visit` stops reading the list it came from.
template <class Visit>
void for_each_descendant(pid_t pid, Visit& visit) {
  char task_dir[64];
  snprintf(task_dir, sizeof task_dir, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(task_dir);
  if (tasks == nullptr) return;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    char children_path[sizeof task_dir + sizeof task->d_name + 16];
    snprintf(children_path, sizeof children_path, "%s/%s/children", task_dir, task->d_name);
    FILE* children = fopen(children_path, "re");
    if (children == nullptr) continue;
    int child;
    while (fscanf(children, "%d", &child) == 1) {
      if (!visit(static_cast<pid_t>(child))) break;
      for_each_descendant(child, visit);
    }
    fclose(children);
  }
  closedir(tasks);
}

// SIGKILL to each child of `pid`, then to theirs.
void kill_children_of(pid_t pid) {
  auto kill_one = [](pid_t child) {
    kill(child, SIGKILL);
    return true;
  };
  for_each_descendant(pid, kill_one);
}

// Kills and reaps everything below the launcher. A dying process hands its own children to the
// launcher (the subreaper), so the walk repeats until no child is left.
void end_descendants() {
  for (;;) {
    kill_children_of(getpid());
    if (waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
  }
}

// ---- what a SIGKILL of the launcher alone would leave: cgroup or record ---------------------

// The start time of `pid` in clock ticks after boot (field 22 of its stat), 0 when unreadable.
unsigned long long start_time_of(pid_t pid) {
  char path[64], text[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name may hold spaces and parentheses: fields count from its last ')'.
  const char* p = strrchr(text, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 22; ++field) {
    p = strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  return strtoull(p + 1, nullptr, 10);
}

struct Run {
  char record[4096 + 64] = "";  // the record's path, empty when it cannot be kept
  char cgroup[4096 + 64] = "";  // the run's own cgroup, empty when not delegated
  char parent_cgroup[4096] = "";
  pid_t recorded[kMaxRecorded];
  int recorded_count = 0;
};

Run run;

bool write_text(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const size_t length = strlen(text);
  const bool ok = write(fd, text, length) == static_cast<ssize_t>(length);
  return close(fd) == 0 && ok;
}

// Moves the launcher into <its cgroup>/qv-cli-<pid> when cgroup v2 is mounted and the user may
// make and enter that cgroup (a delegated systemd user scope); else leaves it where it is.
void join_run_cgroup() {
  struct statfs fs;
  if (statfs(kCgroupRoot, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != kCgroup2Magic) {
    return;
  }
  FILE* own = fopen("/proc/self/cgroup", "re");
  if (own == nullptr) return;
  char line[4096];
  bool found = false;
  while (!found && fgets(line, sizeof line, own) != nullptr) found = strncmp(line, "0::", 3) == 0;
  fclose(own);
  if (!found) return;
  line[strcspn(line, "\n")] = '\0';
  const char* relative = strcmp(line + 3, "/") == 0 ? "" : line + 3;
  if (snprintf(run.parent_cgroup, sizeof run.parent_cgroup, "%s%s", kCgroupRoot, relative) >=
      static_cast<int>(sizeof run.parent_cgroup)) {
    return;
  }
  snprintf(run.cgroup, sizeof run.cgroup, "%s/qv-cli-%d", run.parent_cgroup,
           static_cast<int>(getpid()));
  char procs[sizeof run.cgroup + 16];
  snprintf(procs, sizeof procs, "%s/cgroup.procs", run.cgroup);
  if (mkdir(run.cgroup, 0755) != 0) {
    run.cgroup[0] = '\0';
  } else if (!write_text(procs, "0")) {
    rmdir(run.cgroup);
    run.cgroup[0] = '\0';
  }
}

// Back into the cgroup the launcher came from, and the run's own removed (it is empty once
// every descendant was reaped).
void leave_run_cgroup() {
  if (run.cgroup[0] == '\0') return;
  char procs[sizeof run.parent_cgroup + 16];
  snprintf(procs, sizeof procs, "%s/cgroup.procs", run.parent_cgroup);
  if (write_text(procs, "0")) rmdir(run.cgroup);
}

// The record's file: runs/<pid>-<start time> beside the launcher, made when missing.
void name_record(const char* self_path) {
  const char* slash = strrchr(self_path, '/');
  const int dir_length = slash ? static_cast<int>(slash - self_path) : 0;
  char dir[4096 + 8];
  if (snprintf(dir, sizeof dir, "%.*s/runs", dir_length, self_path) >= static_cast<int>(sizeof dir))
    return;
  if (mkdir(dir, 0700) != 0 && errno != EEXIST) return;
  if (snprintf(run.record, sizeof run.record, "%s/%d-%llu", dir, static_cast<int>(getpid()),
               start_time_of(getpid())) >= static_cast<int>(sizeof run.record)) {
    run.record[0] = '\0';
  }
}

// Rewrites the record through a sibling and a rename, so that a reader never sees half of it:
// the launcher's own line first, then the cgroup (when there is one), then each recorded
// descendant.
void write_record() {
  if (run.record[0] == '\0') return;
  char temporary[sizeof run.record + 8];
  snprintf(temporary, sizeof temporary, "%s.tmp", run.record);
  FILE* out = fopen(temporary, "we");
  if (out == nullptr) return;
  fprintf(out, "%d %llu\n", static_cast<int>(getpid()), start_time_of(getpid()));
  if (run.cgroup[0] != '\0') fprintf(out, "cgroup %s\n", run.cgroup);
  for (int i = 0; i < run.recorded_count; ++i) {
    const unsigned long long start = start_time_of(run.recorded[i]);
    if (start != 0) fprintf(out, "%d %llu\n", static_cast<int>(run.recorded[i]), start);
  }
  const bool written = fflush(out) == 0;
  if (fclose(out) == 0 && written) {
    rename(temporary, run.record);
  } else {
    unlink(temporary);
  }
}

void remove_record() {
  if (run.record[0] != '\0') unlink(run.record);
}

// Every descendant of `pid` into `out` (up to `capacity`).
void collect_descendants(pid_t pid, pid_t* out, int* count, int capacity) {
  auto keep = [&](pid_t child) {
    if (*count >= capacity) return false;
    out[(*count)++] = child;
    return true;
  };
  for_each_descendant(pid, keep);
}

long long monotonic_ms() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

int compare_pids(const void* a, const void* b) {
  const pid_t x = *static_cast<const pid_t*>(a);
  const pid_t y = *static_cast<const pid_t*>(b);
  return (x > y) - (x < y);
}

// Brings the record up to the descendants there are now; written only when they changed.
void refresh_record() {
  if (run.record[0] == '\0' || run.cgroup[0] != '\0') return;
  static pid_t now[kMaxRecorded];
  int count = 0;
  collect_descendants(getpid(), now, &count, kMaxRecorded);
  qsort(now, static_cast<size_t>(count), sizeof now[0], compare_pids);
  if (count == run.recorded_count && memcmp(now, run.recorded, count * sizeof now[0]) == 0) return;
  memcpy(run.recorded, now, count * sizeof now[0]);
  run.recorded_count = count;
  write_record();
}

// Ends every descendant and what the run kept to find them.
void end_run() {
  end_descendants();
  leave_run_cgroup();
  remove_record();
}

[[noreturn]] void fail_before_exec(pid_t tool, const char* text) {
  kill(tool, SIGKILL);
  end_run();
  fputs(text, stderr);
  exit(kFailure);
}

// execvp() without its fallback of running a file that is no program through /bin/sh: the
// tool is exactly the program named, found on PATH as a shell would find it.
void exec_tool(char** argv) {
  const char* name = argv[0];
  if (strchr(name, '/') != nullptr) {
    execv(name, argv);
    return;
  }
  const char* path = getenv("PATH");
  if (path == nullptr) path = "/usr/local/bin:/usr/bin:/bin";
  const size_t name_length = strlen(name);
  bool denied = false;
  for (const char* dir = path;; ++dir) {
    const char* end = strchrnul(dir, ':');
    const size_t dir_length = end == dir ? 1 : static_cast<size_t>(end - dir);
    char candidate[4096];
    if (dir_length + 1 + name_length < sizeof candidate) {
      memcpy(candidate, end == dir ? "." : dir, dir_length);
      candidate[dir_length] = '/';
      memcpy(candidate + dir_length + 1, name, name_length + 1);
      execv(candidate, argv);
      if (errno == EACCES)
        denied = true;
      else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE)
        return;
    }
    if (*end == '\0') break;
    dir = end;
  }
  errno = denied ? EACCES : ENOENT;
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kFailure;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return kFailure;
  const bool plain = strcmp(argv[1], "--plain") == 0;
  const int tool_index = plain ? 2 : 1;
  if (tool_index >= argc) return kFailure;

  char self_path[4096];
  const ssize_t self_length = readlink("/proc/self/exe", self_path, sizeof self_path);
  if (self_length <= 0 || self_length >= static_cast<ssize_t>(sizeof self_path)) return kFailure;
  self_path[self_length] = '\0';

  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return kFailure;
  // The launcher takes these from a signalfd; an ignored SIGCHLD would reap the tool before
  // its status could be read.
  signal(SIGCHLD, SIG_DFL);
  sigset_t watched, previous;
  sigemptyset(&watched);
  static const int kWatched[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP};
  for (int s : kWatched) sigaddset(&watched, s);
  if (sigprocmask(SIG_BLOCK, &watched, &previous) != 0) return kFailure;
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return kFailure;
  // The parent's death must reach the clean-up below, so it arrives as SIGTERM rather than the
  // SIGKILL the caller may have set. Until this call that SIGKILL applies: a parent that ended
  // before it shows here as a changed parent.
  const pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return kFailure;

  join_run_cgroup();
  name_record(self_path);
  // A cgroup's record is complete at once; a list of descendants first matters once the tool
  // has had time to start some, so a short run writes nothing.
  if (run.cgroup[0] != '\0') write_record();

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    end_run();
    return kFailure;
  }
  fflush(stderr);
  const pid_t launcher = getpid();
  const pid_t tool = fork();
  if (tool < 0) {
    print_start_failure(errno);
    end_run();
    return kFailure;
  }
  if (tool == 0) {
    // The tool: dies with the launcher, and execs only once the isolation is in place.
    close(status_pipe[0]);
    close(signals);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) _exit(kFailure);
    int status = kRefused;
    if (plain || isolation_accepted(self_path)) {
      sigprocmask(SIG_SETMASK, &previous, nullptr);
      exec_tool(argv + tool_index);
      status = errno;
    }
    while (write(status_pipe[1], &status, sizeof status) < 0 && errno == EINTR) {
    }
    _exit(kFailure);
  }
  close(status_pipe[1]);
  int status = 0;
  const Wait outcome = read_status(status_pipe[0], signals, !plain, &status);
  if (outcome == Wait::kStopped) {
    kill(tool, SIGKILL);
    end_run();
    return kFailure;
  }
  if (outcome == Wait::kOverrun || status == kRefused) fail_before_exec(tool, kCredentialsText);
  close(status_pipe[0]);
  if (status != 0) {
    end_run();
    print_start_failure(status);
    return kFailure;
  }

  int code = kFailure;
  long long next_refresh = monotonic_ms() + kRecordRefreshMs;
  for (bool tool_ended = false; !tool_ended;) {
    int status;
    pid_t ended;
    while ((ended = waitpid(-1, &status, WNOHANG)) > 0) {
      if (ended == tool) {
        code = exit_code_of(status);
        tool_ended = true;
      }
    }
    if (tool_ended || (ended < 0 && errno == ECHILD)) break;
    // Without a cgroup the record is all that finds the descendants after a SIGKILL of the
    // launcher alone, so it follows them while the tool runs.
    int wait_ms = -1;
    if (run.record[0] != '\0' && run.cgroup[0] == '\0') {
      const long long now = monotonic_ms();
      if (now >= next_refresh) {
        refresh_record();
        next_refresh = now + kRecordRefreshMs;
      }
      wait_ms = static_cast<int>(next_refresh - now);
    }
    pollfd p{signals, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0 && stop_requested(signals)) break;
  }
  end_run();
  return code;
}
