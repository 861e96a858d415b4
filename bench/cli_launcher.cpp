// What the CLI launcher adds to a tool's run: start-to-exec and exit, measured as the whole run
// of /bin/true through the launcher (plain, and isolated with its library's set-up) against the
// same tool started directly, 1,000 runs each. The counters give p50 and p95 in milliseconds;
// the overhead is the launcher's p95 less the direct run's.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/build_paths.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const fs::path kLauncher = fs::path(QV_BINARY_DIR) / "cli-runtime/cli-launcher";

double run_ms(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& samples) {
  state.counters["p50_ms"] = percentile(samples, 0.50);
  state.counters["p95_ms"] = percentile(samples, 0.95);
}

void run_series(benchmark::State& state, const std::vector<std::string>& args) {
  std::vector<double> samples;
  for (auto _ : state) samples.push_back(run_ms(args));
  report(state, samples);
}

void BM_ToolDirect(benchmark::State& state) { run_series(state, {"/bin/true"}); }

void BM_ThroughLauncherPlain(benchmark::State& state) {
  run_series(state, {kLauncher.string(), "--plain", "/bin/true"});
}

void BM_ThroughLauncherIsolated(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / "qv-bench-cli-launcher";
  fs::create_directories(home);
  setenv("QUORVELLE_DREAMINA_REGISTRY", "Software\\Quorvelle\\CliAuthTests\\bench", 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  run_series(state, {kLauncher.string(), "/bin/true"});
  fs::remove_all(home);
}

}  // namespace

BENCHMARK(BM_ToolDirect)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughLauncherPlain)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughLauncherIsolated)->Iterations(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
