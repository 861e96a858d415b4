// The data-folder move's copy at start-up, beside `cp -a` of the same folder: 20,000 files in
// folders of 100 (512 KiB each by default, 10 GiB in all; QV_BENCH_MOVE_FILE_KB sets the size).
// The move verifies every copy by SHA-256 before it takes its name, so it reads each file three
// times where `cp` reads it once. One run each; the folders are removed as soon as each is timed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "bench/support/canvas_fill.h"
#include "bench/support/dispatch_library.h"
#include "core/file_workspace/data_folder_move.h"
#include "core/file_workspace/move_executor.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::must;
namespace fw = qv::core::file_workspace;

constexpr int kFiles = 20'000;

// Size of one source file in bytes. The variable counts KiB, so without it the result is 512 *
// 1024 = 524,288.
std::size_t file_bytes() {
  const char* kb = std::getenv("QV_BENCH_MOVE_FILE_KB");
  return (kb != nullptr ? std::strtoul(kb, nullptr, 10) : 512) * 1024;
}

// Owns the scratch folder that both benchmarks work in. Removal goes through an error_code because
// a destructor must not throw; a folder that cannot be removed is left behind.
struct Scene {
  fs::path dir;
  fs::path source;
  ~Scene() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Builds the source folder on the first call and hands the same one to later callers; a non-empty
// `source` marks it as built. Both benchmarks call it before their timed loop, so writing the
// files is not measured.
Scene& scene() {
  static Scene s;
  if (!s.source.empty()) return s;
  spdlog::set_level(spdlog::level::warn);
  s.dir = fs::canonical(bench::make_scratch_dir("qv-bench-move-copy-"));
  s.source = s.dir / "d1" / "QuorvelleLibrary";
  std::string bytes(file_bytes(), '\0');
  std::mt19937_64 rng(3);
  // The fixed seed gives the same bytes in every run, and noise leaves a compressing file system
  // nothing to gain.
  for (auto& b : bytes) b = static_cast<char>(rng());
  for (int i = 0; i < kFiles; ++i) {
    const fs::path folder = s.source / "项目" / fmt::format("P-{}", i / 100);
    // Files are written in order, so a new folder is due only at every hundredth: file 250 goes
    // into P-2, which was created at i = 200.
    if (i % 100 == 0) fs::create_directories(folder);
    // Each file differs from the others in its first bytes.
    const std::string head = fmt::format("{:08}", i);
    std::ofstream out(folder / fmt::format("{}.png", i), std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    // The head already filled the first eight bytes, so the rest starts at offset 8 and the file
    // keeps exactly the length of `bytes`.
    out.write(bytes.data() + head.size(), static_cast<std::streamsize>(bytes.size() - head.size()));
  }
  return s;
}

void BM_CpArchive(benchmark::State& state) {
  auto& s = scene();
  const fs::path target = s.dir / "cp-copy";
  for (auto _ : state) {
    // `target` must not exist yet: `cp -a` onto an existing folder would place the copy inside it.
    // Hence the removal after each run.
    const std::string cmd = fmt::format("cp -a '{}' '{}'", s.source.string(), target.string());
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp -a failed");
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(target, ec);
    state.ResumeTiming();
  }
  // Data copied per iteration in millions of bytes, by default 20,000 * 524,288 / 1e6 = 10,485.76,
  // which the flag turns into a rate.
  state.counters["MB/s"] = benchmark::Counter(double(kFiles) * file_bytes() / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
// The copying happens in a child process, whose work this process's CPU time would miss, so wall
// time is used.
BENCHMARK(BM_CpArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_MoveExecutorCopy(benchmark::State& state) {
  auto& s = scene();
  const fs::path app = s.dir / "app";
  const fs::path lib = s.dir / "lib";
  fs::create_directories(s.dir / "d2");
  fs::create_directories(lib);
  for (auto _ : state) {
    state.PauseTiming();
    auto opened = db::open_database(lib / "library.db");
    if (!opened) std::abort();
    db::Database db = std::move(*opened);
    must(db::migrate_database(db));
    must(db::install_speed_support(db));
    fw::FileWorkspaceConfig config;
    config.root = s.source;
    const fs::path config_file = app / "file-workspace.json";
    must(fw::save_file_workspace_config(files::real_file_env(), config_file, config));
    fw::FileWorkspaceState ws(config_file, app / "default-root", config);
    // The preview's token is what the scheduling call takes, so the two stay in this order and
    // name the same target.
    auto preview = fw::validate_move_target(ws, (s.dir / "d2").string(), lib);
    must(preview);
    must(fw::schedule_file_workspace_move(ws, lib, db, (s.dir / "d2").string(), preview->token));
    state.ResumeTiming();

    // The only timed call: it carries out the move scheduled above, with all set-up and clean-up
    // paused.
    must(fw::complete_pending_file_workspace_move(ws, db));

    state.PauseTiming();
    std::error_code ec;
    // The copy lands in d2 under the source folder's own name.
    fs::remove_all(s.dir / "d2" / "QuorvelleLibrary", ec);
    state.ResumeTiming();
  }
  state.counters["MB/s"] = benchmark::Counter(double(kFiles) * file_bytes() / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MoveExecutorCopy)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
