// What start-up costs the user: opening and migrating a new library, and the one-time upgrade of
// an old library of 20,000 hashed pictures (the near-duplicate merge compares every pair).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <random>

#include "db/classification_presets.h"
#include "db/database.h"
#include "db/migrations.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::db;

// Times opening and migrating database files, with a file per pass that has not been migrated
// before. A migration changes its file for good, so the fresh case numbers its files and the
// upgrade case copies one version 10 fixture each time. Both work in a folder from make_temp_dir,
// where mkdtemp replaces the X's of the template in place, and remove it after the loop. Failed
// migrations and seeding are reported through check.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Records the failure on the state but cannot leave the caller's loop; a success changes nothing.
void check(const qv::Result<void>& r, benchmark::State& state) {
  if (!r) state.SkipWithError(qv::format_app_error(r.error()).c_str());
}

void BM_OpenAndMigrateFresh(benchmark::State& state) {
  const auto dir = make_temp_dir();
  int n = 0;
  for (auto _ : state) {
    auto file = dir / fmt::format("library-{}.db", n++);
    auto db = open_database(file);
    if (!db) {
      state.SkipWithError("open failed");
      break;
    }
    check(migrate_database(*db), state);
    check(seed_classification_presets(*db), state);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenAndMigrateFresh)->Unit(benchmark::kMillisecond);

// A version 10 library: every picture hashed and captioned, one in ten generated, one in fifty a
// near-copy of an earlier picture.
void build_v10_library(const fs::path& file, int assets) {
  auto db = open_database(file).value();
  // Stops at version 10, which leaves the later migrations for the timed part. The inserts below
  // have to fit the tables of that version.
  if (!migrate_database_to(db, 10)) std::abort();
  auto conn = db.lock();
  // The insert results are dropped, but a failed commit aborts, so no case runs on an empty
  // fixture.
  auto tx = conn.transaction(TxMode::Immediate).value();
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> hashes;
  hashes.reserve(assets);
  for (int i = 0; i < assets; ++i) {
    std::uint64_t h = rng();
    // Flips one bit of an earlier hash, so the pair differs in exactly one of 64 bits. The first
    // time is at i = 49, when 49 hashes are stored, so the modulo has no zero divisor; 20,000
    // assets give 400 such copies.
    if (i % 50 == 49) h = hashes[rng() % hashes.size()] ^ (1ull << (rng() % 64));
    hashes.push_back(h);
    // Zero padding gives ids of 26 characters that sort in the order of i.
    auto id = fmt::format("01HQ{:022d}", i);
    auto path = fmt::format("/home/u/QuorvelleLibrary/images/2024/03/{}.jpg", id);
    const std::int64_t w = 800 + static_cast<std::int64_t>(rng() % 3200);
    const std::int64_t h_px = 600 + static_cast<std::int64_t>(rng() % 2400);
    (void)tx.execute(
        "INSERT INTO assets (id, name, ext, origin_path, store_path, thumb_path, size, width, "
        "height, phash, colors, source, folder_id, created_at, file_mtime) VALUES "
        "(?1, ?2, 'jpg', ?3, ?4, ?5, ?6, ?7, ?8, ?9, '[\"#aabbcc\",\"#112233\"]', ?10, 'root', "
        "?11, ?11)",
        id, fmt::format("素材 {}", i), "/home/u/Downloads/x.jpg", path,
        fmt::format("/home/u/QuorvelleLibrary/thumbnails/{}/{}.jpg", id.substr(0, 2), id),
        static_cast<std::int64_t>(200000 + rng() % 5000000), w, h_px, fmt::format("{:016x}", h),
        i % 10 == 0 ? "codex" : "imported", static_cast<std::int64_t>(1700000000 + i));
    (void)tx.execute(
        "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES "
        "(?1, ?2, 'caption', ?3, 'codex', ?4)",
        "cap-" + id, id,
        fmt::format(
            R"({{"text":"第 {} 张：海边日落，暖色调","sections":[{{"title":"构图","body":"三分法"}}]}})",
            i),
        static_cast<std::int64_t>(1700000000 + i));
    // The same every-tenth test picks the source 'codex' above. The reference i / 2 names an asset
    // already inserted: 20 refers to 10, and 0 to itself.
    if (i % 10 == 0) {
      (void)tx.execute(
          "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES "
          "(?1, ?2, 'generation_meta', ?3, 'codex', ?4)",
          "gen-" + id, id,
          fmt::format(
              R"({{"session_id":"s{}","references":["/home/u/QuorvelleLibrary/images/2024/03/01HQ{:022d}.jpg"]}})",
              i, i / 2),
          static_cast<std::int64_t>(1700000000 + i));
    }
  }
  if (!tx.commit()) std::abort();
}

void BM_UpgradeFromV10(benchmark::State& state) {
  const int assets = static_cast<int>(state.range(0));
  const auto dir = make_temp_dir();
  const auto fixture = dir / "v10.db";
  // Built once, outside the timing loop. The builder's database handle ends with the function,
  // before the file is copied.
  build_v10_library(fixture, assets);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Copying the fixture is kept off the clock; opening the copy is part of the measured
    // start-up.
    auto file = dir / fmt::format("copy-{}.db", n++);
    fs::copy_file(fixture, file);
    state.ResumeTiming();
    auto db = open_database(file);
    if (!db) {
      state.SkipWithError("open failed");
      break;
    }
    check(migrate_database(*db), state);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UpgradeFromV10)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The variable's presence is enough, whatever its value. This has to come before the benchmarks
  // run, hence a main of its own.
  if (getenv("QV_BENCH_DEBUG")) spdlog::set_level(spdlog::level::debug);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
