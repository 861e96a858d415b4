/*
 * Installs the built launcher where an app data folder is expected to have it, and answers
 * questions about running processes from /proc. The process checks are single looks at a moving
 * system, so a test that waits for a state has to call them repeatedly.
 */
#include "common/cli_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/build_paths.h"
#include "platform/app_paths.h"

namespace qv::test {

namespace fs = std::filesystem;

fs::path built_cli_launcher() { return QV_CLI_LAUNCHER_BIN; }

fs::path install_cli_launcher(const fs::path& app_data) {
  const fs::path dir = app_data / "cli-runtime" / platform::kReleaseVersion;
  std::error_code ec;
  fs::create_directories(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
  const fs::path built = built_cli_launcher();
  // The library is copied along with the launcher so that they lie side by side, as in the build
  // tree.
  for (const char* name : {"cli-launcher", "cli-registry.so"}) {
    fs::copy_file(built.parent_path() / name, dir / name, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << name << ": " << ec.message();
  }
  return dir / "cli-launcher";
}

namespace {
char state_in(const fs::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string line;
  // '?' stands for a process or thread that is gone or whose stat line cannot be parsed;
  // process_alive takes it as not alive.
  if (!std::getline(stat, line)) return '?';
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}
}  // namespace

bool process_alive(int pid) {
  const char state = state_in("/proc/" + std::to_string(pid) + "/stat");
  return state != '?' && state != 'Z';
}

bool process_stopped(int pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // Threads stop one by one, so a single one in another state means the process can still act.
    if (state_in(t.path() / "stat") != 'T') return false;
    any = true;
  }
  // An empty or unreadable task folder must not pass as stopped.
  return any && !ec;
}

namespace {
// A process of the machine may end while its command line is read (the read then fails with
// ESRCH, which a stream reports by throwing): it reads as empty.
std::string cmdline_of(const fs::path& proc_dir) {
  std::string out;
  const int fd = ::open((proc_dir / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}
}  // namespace

bool process_runs_from(const fs::path& dir) {
  const std::string needle = dir.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    // Only the all-digit names in /proc are processes; this also keeps stoi below from throwing on
    // other entries.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = cmdline_of(e.path());
    // The command line was read a moment ago, so the process is checked again before it counts.
    if (cmdline.find(needle) != std::string::npos && process_alive(std::stoi(name))) return true;
  }
  return false;
}

std::vector<int> read_pids(int fd, std::size_t count) {
  std::string text;
  char buf[256];
  for (;;) {
    std::vector<int> pids;
    std::istringstream in(text);
    for (int pid; in >> pid;) pids.push_back(pid);
    // The newline shows that the last number is complete. With count 2, "12 3" already parses as
    // two ids, but the rest of "12 34\n" may still be on its way.
    if (pids.size() >= count && text.ends_with("\n")) return pids;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      ADD_FAILURE() << "the stream ended after: " << text;
      return pids;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace qv::test
