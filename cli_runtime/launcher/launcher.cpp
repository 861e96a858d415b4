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
// tool ends, or SIGTERM/SIGINT/SIGHUP arrive, it kills every descendant that is left,
// re-parented ones included, before it exits.
//
// Isolated mode (no --plain): before the tool may exec, the launcher loads cli-registry.so
// from its own folder and runs its set-up, bounded to 30 s. The forked tool waits on a pipe
// meanwhile; when the set-up is refused or fails, the tool dies before exec.
//
// Self-contained on purpose: only the C library, no C++ runtime.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kFailure = 125;
constexpr int kSetupLimitMs = 30000;
constexpr char kLibraryName[] = "cli-registry.so";
constexpr char kSetupSymbol[] = "quorvelle_cli_isolation_setup";
constexpr char kCredentialsText[] =
    "Quorvelle: private CLI credentials unavailable; shared login was not used.\n";

void print_start_failure(int err) {
  fprintf(stderr, "Quorvelle: cannot start isolated CLI (%d)\n", err);
}

// ---- isolation set-up, on its own thread so that a hung library cannot hold the tool ----------

struct Setup {
  char library[4096 + sizeof(kLibraryName)];
  int done_fd = -1;  // write end: one byte once the set-up has an outcome
  int ok = 0;
};

void* run_setup(void* arg) {
  auto* setup = static_cast<Setup*>(arg);
  if (void* handle = dlopen(setup->library, RTLD_NOW | RTLD_LOCAL)) {
    using SetupFn = int (*)();
    if (auto fn = reinterpret_cast<SetupFn>(dlsym(handle, kSetupSymbol))) setup->ok = fn() == 0;
  }
  const char byte = 1;
  while (write(setup->done_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// True when the library beside the launcher accepted this run within the limit. A set-up that
// overruns is abandoned; the launcher exits without waiting for it.
bool isolation_ready(const char* self_path) {
  static Setup setup;
  const char* slash = strrchr(self_path, '/');
  const size_t dir_length = slash ? static_cast<size_t>(slash - self_path + 1) : 0;
  memcpy(setup.library, self_path, dir_length);
  memcpy(setup.library + dir_length, kLibraryName, sizeof(kLibraryName));
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return false;
  setup.done_fd = done[1];
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_setup, &setup) != 0) return false;
  pthread_detach(thread);
  pollfd p{done[0], POLLIN, 0};
  int r;
  while ((r = poll(&p, 1, kSetupLimitMs)) < 0 && errno == EINTR) {
  }
  if (r != 1) return false;
  char byte;
  return read(done[0], &byte, 1) == 1 && setup.ok;
}

// ---- ending every descendant -----------------------------------------------------------------

// SIGKILL to each child of `pid` (all its threads' children), then to theirs.
void kill_children_of(pid_t pid) {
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
      kill(child, SIGKILL);
      kill_children_of(child);
    }
    fclose(children);
  }
  closedir(tasks);
}

// Kills and reaps everything below the launcher. A dying process hands its own children to the
// launcher (the subreaper), so the walk repeats until no child is left.
void end_descendants() {
  for (;;) {
    kill_children_of(getpid());
    if (waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
  }
}

// _exit: a set-up thread that overran may still hold the loader's lock, which exit() needs.
[[noreturn]] void fail_before_exec(pid_t tool, const char* text) {
  kill(tool, SIGKILL);
  end_descendants();
  if (text != nullptr) fputs(text, stderr);
  fflush(stderr);
  _exit(kFailure);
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
  // The launcher takes these with sigwaitinfo; an ignored SIGCHLD would reap the tool before
  // its status could be read.
  signal(SIGCHLD, SIG_DFL);
  sigset_t watched, previous;
  sigemptyset(&watched);
  static const int kWatched[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP};
  for (int s : kWatched) sigaddset(&watched, s);
  if (sigprocmask(SIG_BLOCK, &watched, &previous) != 0) return kFailure;

  int go[2], exec_error[2];
  if (pipe2(go, O_CLOEXEC) != 0 || pipe2(exec_error, O_CLOEXEC) != 0) return kFailure;
  fflush(stderr);
  const pid_t launcher = getpid();
  const pid_t tool = fork();
  if (tool < 0) {
    print_start_failure(errno);
    return kFailure;
  }
  if (tool == 0) {
    // The tool: dies with the launcher, and runs nothing before the launcher says go.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) _exit(kFailure);
    close(go[1]);
    close(exec_error[0]);
    char byte;
    ssize_t r;
    while ((r = read(go[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (r != 1) _exit(kFailure);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    exec_tool(argv + tool_index);
    const int err = errno;
    while (write(exec_error[1], &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(kFailure);
  }
  close(go[0]);
  close(exec_error[1]);

  if (!plain && !isolation_ready(self_path)) fail_before_exec(tool, kCredentialsText);
  // A stop request that came during the set-up wins over starting the tool.
  sigset_t pending;
  if (sigpending(&pending) == 0 &&
      (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
       sigismember(&pending, SIGHUP) == 1)) {
    fail_before_exec(tool, nullptr);
  }
  const char byte = 1;
  if (write(go[1], &byte, 1) != 1) fail_before_exec(tool, kCredentialsText);
  close(go[1]);
  int err = 0;
  ssize_t r;
  while ((r = read(exec_error[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(exec_error[0]);
  if (r == static_cast<ssize_t>(sizeof err)) {
    end_descendants();
    print_start_failure(err);
    return kFailure;
  }

  int code = kFailure;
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
    siginfo_t info;
    const int s = sigwaitinfo(&watched, &info);
    if (s == SIGTERM || s == SIGINT || s == SIGHUP) break;
  }
  end_descendants();
  return code;
}
