#include "platform/cli_runs.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/unique_fd.h"

namespace qv::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup/";
constexpr std::string_view kRunCgroupPrefix = "qv-cli-";
constexpr auto kEndWait = std::chrono::seconds(5);
constexpr std::size_t kRecordLimit = 1 << 20;

struct Entry {
  int pid = 0;
  std::uint64_t start = 0;
};

struct Record {
  Entry launcher;
  std::string cgroup;
  std::vector<Entry> processes;
};

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<Entry> parse_entry(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Entry e;
  if (!parse_number(line.substr(0, space), e.pid) || e.pid <= 0) return std::nullopt;
  if (!parse_number(line.substr(space + 1), e.start)) return std::nullopt;
  return e;
}

// Nothing for a file that is no record (a launcher's first line is always its own).
std::optional<Record> parse_record(const std::string& text) {
  Record r;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto launcher = parse_entry(line);
  if (!launcher) return std::nullopt;
  r.launcher = *launcher;
  while (std::getline(in, line)) {
    if (line.starts_with("cgroup ")) {
      r.cgroup = line.substr(7);
    } else if (auto e = parse_entry(line)) {
      r.processes.push_back(*e);
    }
  }
  return r;
}

bool alive_as_recorded(const Entry& e) {
  const auto start = process_start_time(e.pid);
  return start && *start == e.start;
}

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// SIGKILL to the process `e` names, when it is still that process.
std::optional<UniqueFd> kill_if_same(const Entry& e) {
  UniqueFd fd(pidfd_open(e.pid));
  if (!fd.valid()) return std::nullopt;
  // Compared after the pidfd was taken: the pidfd then holds the process whose start time this is.
  if (!alive_as_recorded(e)) return std::nullopt;
  if (pidfd_send_signal(fd.get(), SIGKILL) != 0) return std::nullopt;
  return fd;
}

void wait_for_end(const std::vector<UniqueFd>& fds) {
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  for (const auto& fd : fds) {
    pollfd p{fd.get(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int r = ::poll(&p, 1, std::max<int>(0, static_cast<int>(left.count())));
      if (r >= 0 || errno != EINTR) break;
    }
  }
}

// Only a run cgroup the launcher makes is ever touched: below the cgroup root, named qv-cli-*.
bool is_run_cgroup(const fs::path& path) {
  const std::string& s = path.native();
  return s.starts_with(kCgroupRoot) && path.lexically_normal() == path &&
         path.filename().native().starts_with(kRunCgroupPrefix);
}

// Kills everything in the run's cgroup and removes it; true once it is gone.
bool end_run_cgroup(const fs::path& cgroup, int& signalled) {
  std::error_code ec;
  if (!is_run_cgroup(cgroup)) return true;
  if (!fs::exists(cgroup, ec)) return true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // cgroup.kill (Linux 5.14) takes forks under way too; else each member in turn.
    if (std::ofstream kill_file(cgroup / "cgroup.kill"); kill_file && (kill_file << "1").flush()) {
      ++signalled;
    } else {
      std::ifstream procs(cgroup / "cgroup.procs");
      for (int pid; procs >> pid;) {
        if (::kill(pid, SIGKILL) == 0) ++signalled;
      }
    }
    if (::rmdir(cgroup.c_str()) == 0 || errno == ENOENT) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(int pid) {
  auto text = files::read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from its last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text->substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X") return std::nullopt;
  std::string skipped;
  for (int field = 4; field < 22 && fields >> skipped; ++field) {
  }
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

Result<int> end_abandoned_runs_in(const fs::path& runs_dir) {
  std::error_code ec;
  fs::directory_iterator it(runs_dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return 0;
  if (ec) return fail(AppError::io(ec));
  int signalled = 0;
  for (const auto& entry : it) {
    if (!entry.is_regular_file(ec)) continue;
    auto text = files::read_file_bytes(entry.path(), kRecordLimit);
    if (!text) continue;
    // A file that is no record yet may be one a running launcher is writing.
    auto record = parse_record(*text);
    if (!record) continue;
    if (alive_as_recorded(record->launcher)) continue;
    std::vector<UniqueFd> ending;
    for (const auto& e : record->processes) {
      if (auto fd = kill_if_same(e)) ending.push_back(std::move(*fd));
    }
    signalled += static_cast<int>(ending.size());
    const bool cgroup_gone = record->cgroup.empty() || end_run_cgroup(record->cgroup, signalled);
    wait_for_end(ending);
    if (cgroup_gone) fs::remove(entry.path(), ec);
  }
  return signalled;
}

Result<int> end_abandoned_cli_runs(const fs::path& cli_runtime_dir) {
  std::error_code ec;
  fs::directory_iterator it(cli_runtime_dir, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return 0;
  if (ec) return fail(AppError::io(ec));
  int signalled = 0;
  for (const auto& release : it) {
    if (!release.is_directory(ec) || release.is_symlink(ec)) continue;
    signalled += QV_TRY(end_abandoned_runs_in(release.path() / "runs"));
  }
  return signalled;
}

}  // namespace qv::platform
