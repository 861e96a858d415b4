// The desktop program's own memory after a start over a 100k-asset library (shaped as the library
// benchmarks shape it): the real window under a virtual X server, its pages making their first
// calls (the unpaged library view among them) and then polling as they do. The anonymous memory of
// the program's process (its heap; not the library file's cached pages, not WebKit's page
// processes) is sampled every second for 20 s: at 3 s, at its peak, and at the end.
// QV_BENCH_DESKTOP names another desktop program to measure (an older build, for a before/after);
// QV_BENCH_SHOW_OUTPUT prints each second's figure, the program's output and its largest
// anonymous holders at the end.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "bench/support/dispatch_library.h"
#include "bench/support/library_fill.h"
#include "bench/support/library_folder.h"
#include "bench/support/photos.h"
#include "common/build_paths.h"
#include "common/child_output.h"
#include "db/database.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr int kAssets = 100000;
constexpr int kSeconds = 20;

const fs::path& library_root() {
  static const fs::path root = [] {
    spdlog::set_level(spdlog::level::warn);
    return bench::filled_library_folder("qv-bench-start-", kAssets);
  }();
  return root;
}

// The "Anonymous:" figure of /proc/<pid>/smaps_rollup, in MB; 0 once the process is gone.
double anonymous_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Anonymous:")) return std::atof(line.c_str() + 10) / 1024.0;
  }
  return 0;
}

// The largest anonymous holders of process `pid` by mapping (named, or "[anon <size>]"), for the
// report the run prints when asked.
void print_anonymous_holders(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, double> by_name;
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < 16) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode, path;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, path);
      const auto dash = range.find('-');
      const double mb = static_cast<double>(std::stoull(range.substr(dash + 1), nullptr, 16) -
                                            std::stoull(range.substr(0, dash), nullptr, 16)) /
                        (1 << 20);
      name = path.empty() ? fmt::format("[anon {:.0f} MB]", mb) : path;
    } else if (line.starts_with("Anonymous:")) {
      by_name[name] += std::atof(line.c_str() + 10) / 1024.0;
    }
  }
  std::vector<std::pair<double, std::string>> top;
  for (const auto& [n, mb] : by_name) top.emplace_back(mb, n);
  std::sort(top.rbegin(), top.rend());
  for (std::size_t i = 0; i < std::min<std::size_t>(top.size(), 15); ++i) {
    std::fprintf(stderr, "%8.1f MB  %s\n", top[i].first, top[i].second.c_str());
  }
}

void BM_DesktopStartMemory(benchmark::State& state) {
  if (!test::have_program("Xvfb")) {
    state.SkipWithError("Xvfb is not installed");
    return;
  }
  const fs::path& root = library_root();
  for (auto _ : state) {
    const fs::path dir = bench::make_scratch_dir("run-", bench::scratch_root("qv-bench-start-"));
    for (const char* sub : {"data", "home", "cache"}) fs::create_directories(dir / sub);
    ::mkdir((dir / "run").c_str(), 0700);
    std::ofstream(dir / "data" / "settings.json")
        << nlohmann::json{{"library_root", root.string()}}.dump();
    test::ChildOutput x("Xvfb",
                        {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
    auto display = x.wait_for_line([](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    });
    if (!display) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    const char* other = std::getenv("QV_BENCH_DESKTOP");
    test::ChildOutput app(other != nullptr ? other : QV_DESKTOP_DEV_BIN, {},
                          {{"DISPLAY", ":" + *display},
                           {"QUORVELLE_APP_DATA_DIR", (dir / "data").string()},
                           {"XDG_RUNTIME_DIR", (dir / "run").string()},
                           {"XDG_CACHE_HOME", (dir / "cache").string()},
                           {"HOME", (dir / "home").string()},
                           {"NO_COLOR", "1"},
                           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                           {"LIBGL_ALWAYS_SOFTWARE", "1"}});
    const auto start = Clock::now();
    const bool show = std::getenv("QV_BENCH_SHOW_OUTPUT") != nullptr;
    double at_3s = 0, peak = 0, last = 0;
    while (Clock::now() - start < std::chrono::seconds(kSeconds)) {
      // Reading the program's output for a second keeps its pipes from filling.
      app.wait_for_line([](const std::string&) { return false; }, std::chrono::seconds(1));
      last = anonymous_mb(app.pid());
      if (at_3s == 0 && Clock::now() - start >= std::chrono::seconds(3)) at_3s = last;
      peak = std::max(peak, last);
      if (show) {
        std::fprintf(stderr, "%.1f s: %.1f MB\n",
                     std::chrono::duration<double>(Clock::now() - start).count(), last);
      }
    }
    if (last == 0) state.SkipWithError(("the program ended: " + app.report()).c_str());
    if (show) {
      std::fprintf(stderr, "%s\n", app.output().c_str());
      print_anonymous_holders(app.pid());
    }
    state.counters["anon_3s_MB"] = at_3s;
    state.counters["anon_peak_MB"] = peak;
    state.counters["anon_20s_MB"] = last;
  }
}
BENCHMARK(BM_DesktopStartMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
