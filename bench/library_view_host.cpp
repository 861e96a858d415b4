// The memory the unpaged library view costs the real back end: qv-test-host (the program's
// allocator settings, its own process) over a 100k-asset library shaped as the library
// benchmarks shape it, `list_library_view` without a filter called over HTTP as the page calls it,
// once or 30 times in a row, and the host's resident memory before, at its peak during the calls,
// and within 5 s of the last reply.
// QV_BENCH_HOST names another qv-test-host to measure (an older build, for a before/after).
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "bench/support/dispatch_library.h"
#include "bench/support/library_fill.h"
#include "bench/support/library_folder.h"
#include "bench/support/peak_rss.h"
#include "bench/support/photos.h"
#include "common/build_paths.h"
#include "common/test_host.h"
#include "db/database.h"
#include "platform/allocator.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Clock = std::chrono::steady_clock;

constexpr int kAssets = 100000;

// A library folder holding a filled library.db, made once per run.
const fs::path& library_root() {
  static const fs::path root = [] {
    spdlog::set_level(spdlog::level::warn);
    return bench::filled_library_folder("qv-bench-view-", kAssets);
  }();
  return root;
}

// The peak resident figure counts from here on.
void reset_peak(pid_t pid) { std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5"; }

void BM_LibraryViewInHost(benchmark::State& state) {
  const fs::path& root = library_root();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench::make_scratch_dir("host-", bench::scratch_root("qv-bench-view-"));
    const char* other = std::getenv("QV_BENCH_HOST");
    std::optional<test::TestHost> host;
    host.emplace(dir, std::map<std::string, std::optional<std::string>>{},
                 std::vector<std::string>{"--library-root", root.string()},
                 other != nullptr ? other : QV_TEST_HOST_BIN);
    // The library is opened on the first command; a small one, outside the figures.
    host->invoke_text("count_assets", nlohmann::json::object());
    const double before = bench::status_mb(host->pid(), "VmRSS:");
    // Resident memory also counts the library file's cached pages; the goal is the heap's.
    const double anon_before = bench::status_mb(host->pid(), "RssAnon:");
    reset_peak(host->pid());
    state.ResumeTiming();

    // The argument says how many views in a row, as a user paging back and forth makes them.
    const auto start = Clock::now();
    std::string reply;
    for (int view = 0; view < state.range(0); ++view) {
      reply = host->invoke_text("list_library_view", {{"filter", nlohmann::json::object()}});
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();

    state.PauseTiming();
    // The host hands memory back after an idle moment once the last byte is written.
    std::this_thread::sleep_for(platform::IdleMemoryReturn::kIdle + std::chrono::seconds(2));
    state.counters["reply_MB"] = static_cast<double>(reply.size()) / (1 << 20);
    state.counters["call_s"] = secs;
    state.counters["rss_before_MB"] = before;
    state.counters["peak_rss_MB"] = bench::status_mb(host->pid(), "VmHWM:");
    state.counters["rss_after_MB"] = bench::status_mb(host->pid(), "VmRSS:");
    state.counters["anon_before_MB"] = anon_before;
    state.counters["anon_after_MB"] = bench::status_mb(host->pid(), "RssAnon:");
    host.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LibraryViewInHost)->Arg(1)->Arg(30)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
