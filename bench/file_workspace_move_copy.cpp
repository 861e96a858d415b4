// The data-folder move at the next start, beside `cp -a` + `sync -f` of the same folder: 5,000
// pictures in 50 project folders, each with its side record in ".quorvelle" and an asset row in
// the library, 1.7 GB in all by default (QV_BENCH_MOVE_MB sets the total; picture sizes vary from
// 0.3 to 1.7 times the mean, as a photo folder's do). The move verifies every copy and makes it
// durable before the library is switched, so `cp -a` + `sync` is the floor it is measured against.
// One run each; the copies are removed as soon as each is timed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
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

constexpr int kPictures = 5'000;

std::uint64_t total_bytes() {
  const char* mb = std::getenv("QV_BENCH_MOVE_MB");
  return (mb != nullptr ? std::strtoull(mb, nullptr, 10) : 1700) * 1'000'000;
}

struct Scene {
  fs::path dir;
  fs::path source;
  fs::path lib;
  std::uint64_t bytes = 0;
  ~Scene() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Scene& scene() {
  static Scene s;
  if (!s.source.empty()) return s;
  spdlog::set_level(spdlog::level::warn);
  s.dir = fs::canonical(bench::make_scratch_dir("qv-bench-move-copy-"));
  s.source = s.dir / "d1" / "QuorvelleLibrary";
  s.lib = s.dir / "lib";
  fs::create_directories(s.lib);
  fs::create_directories(s.dir / "d2");
  const std::uint64_t mean = total_bytes() / kPictures;
  std::string noise(mean * 2, '\0');
  std::mt19937_64 rng(3);
  for (auto& b : noise) b = static_cast<char>(rng());

  auto db = db::open_database(s.lib / "library.db").value();
  must(db::migrate_database(db));
  must(db::install_speed_support(db));
  auto conn = db.lock();
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  for (int i = 0; i < kPictures; ++i) {
    const fs::path folder = s.source / "项目" / fmt::format("P-{}", i / 100);
    if (i % 100 == 0) fs::create_directories(folder / ".quorvelle");
    const auto size = static_cast<std::size_t>(mean * (3 + rng() % 15) / 10);
    const std::string id = fmt::format("A{:05}", i);
    const fs::path picture = folder / fmt::format("{}.jpg", id);
    // Each picture differs from the others in its first bytes.
    std::string bytes = fmt::format("{:08}", i);
    bytes.append(noise.data() + rng() % mean, size - bytes.size());
    write_bytes(picture, bytes);
    s.bytes += size;
    const nlohmann::json record = {{"asset_id", id},
                                   {"store_path", picture.string()},
                                   {"caption", "金色的阳光洒在安静的街道上"},
                                   {"tags", {"street", "sunset", "暖色"}}};
    write_bytes(folder / ".quorvelle" / (id + ".json"), record.dump(2));
    tx.execute(
          "INSERT INTO assets (id,name,ext,store_path,created_at,library_hidden) "
          "VALUES (?1,?1,'jpg',?2,1,0)",
          id, picture.string())
        .value();
  }
  must(tx.commit());
  return s;
}

void set_counters(benchmark::State& state) {
  state.counters["MB/s"] = benchmark::Counter(double(scene().bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB"] = double(scene().bytes) / 1e6;
}

void BM_CpArchiveAndSync(benchmark::State& state) {
  auto& s = scene();
  const fs::path target = s.dir / "cp-copy";
  for (auto _ : state) {
    const std::string cmd = fmt::format("cp -a '{}' '{}' && sync -f '{}'", s.source.string(),
                                        target.string(), target.string());
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cp -a failed");
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(target, ec);
    state.ResumeTiming();
  }
  set_counters(state);
}
BENCHMARK(BM_CpArchiveAndSync)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_MoveAtStart(benchmark::State& state) {
  auto& s = scene();
  const fs::path app = s.dir / "app";
  for (auto _ : state) {
    state.PauseTiming();
    auto opened = db::open_database(s.lib / "library.db");
    if (!opened) std::abort();
    db::Database db = std::move(*opened);
    fw::FileWorkspaceConfig config;
    config.root = s.source;
    const fs::path config_file = app / "file-workspace.json";
    must(fw::save_file_workspace_config(files::real_file_env(), config_file, config));
    fw::FileWorkspaceState ws(config_file, app / "default-root", config);
    auto preview = fw::validate_move_target(ws, (s.dir / "d2").string(), s.lib);
    must(preview);
    must(fw::schedule_file_workspace_move(ws, s.lib, db, (s.dir / "d2").string(), preview->token));
    state.ResumeTiming();

    must(fw::complete_pending_file_workspace_move(ws, db));

    state.PauseTiming();
    const auto status = fw::read_move_status(config_file);
    if (!status || !*status || (*status)->state != "completed") {
      state.SkipWithError("the move did not complete");
    }
    std::error_code ec;
    fs::remove_all(s.dir / "d2" / "QuorvelleLibrary", ec);
    state.ResumeTiming();
  }
  set_counters(state);
}
BENCHMARK(BM_MoveAtStart)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
