/*
 * Ends the processes whose executable a caller's test accepts. A scan of /proc keeps a pidfd for
 * each match that took SIGTERM, and that one list then goes through a wait, SIGKILL and a second
 * wait. Each wait drops the entries whose process has ended, so SIGKILL reaches just the ones left
 * over and the final length is the number of survivors. Signals go through the pidfds, so a number
 * reused during the waits cannot redirect them.
 */
#include "platform/process_stop.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "support/unique_fd.h"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The whole name must be a positive number: "12ab" parses as 12 but stops short of the end, so it
// gives nothing, as "self" does.
std::optional<int> parse_pid(std::string_view name) {
  int pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Waits until every process of `fds` has ended or `wait` passes; the ended ones are dropped.
void wait_for_exit(std::vector<UniqueFd>& fds, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!fds.empty()) {
    std::vector<pollfd> polls;
    for (const auto& fd : fds) polls.push_back({fd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The clamp matters because poll takes a negative timeout as no limit; with 0 it still looks
    // once, so processes that have already ended are dropped.
    const int r = ::poll(polls.data(), polls.size(), std::max<int>(0, left.count()));
    if (r < 0 && errno == EINTR) continue;
    std::vector<UniqueFd> running;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        running.push_back(std::move(fds[i]));
    }
    fds = std::move(running);
    if (r <= 0 && std::chrono::steady_clock::now() >= deadline) return;
  }
}

}  // namespace

std::optional<fs::path> process_executable(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target silently, so a result that fills the buffer may be incomplete and
  // is rejected.
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string_view target(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.remove_suffix(kDeleted.size());
  return fs::path(target);
}

Result<int> stop_processes(const std::function<bool(const fs::path&)>& match,
                           const StopWaits& waits) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fail(AppError::io_errno(errno));
  std::vector<UniqueFd> signalled;
  const int self = static_cast<int>(::getpid());
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_pid(entry->d_name);
    if (!pid || *pid == self) continue;
    // The pidfd first: the executable read after it belongs to the process the pidfd holds.
    UniqueFd fd(pidfd_open(*pid));
    if (!fd.valid()) continue;
    const auto exe = process_executable(*pid);
    if (!exe || !match(*exe)) continue;
    // A process that cannot be signalled, for instance because it has just ended, is neither
    // waited for nor counted.
    if (pidfd_send_signal(fd.get(), SIGTERM) == 0) signalled.push_back(std::move(fd));
  }
  ::closedir(proc);
  wait_for_exit(signalled, waits.after_term);
  for (auto& fd : signalled) pidfd_send_signal(fd.get(), SIGKILL);
  wait_for_exit(signalled, waits.after_kill);
  return static_cast<int>(signalled.size());
}

}  // namespace qv::platform
