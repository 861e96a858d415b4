// The library root move: copying a library of 100k assets (rows; 10k media files of 64 KB, a
// scaled-down file set) to a new root, the time the shared connection is locked for the database
// snapshot (VACUUM INTO), and the rewrite of the stored paths of 100k assets with an analysis
// each.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/assets/library_paths.h"
#include "core/migrate/library_move.h"
#include "db/search_index_rows.h"
#include "support/ids.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr int kAssets = 100'000;
constexpr int kFiles = 10'000;
constexpr std::size_t kFileBytes = 64u << 10;

struct Library {
  fs::path scratch = fs::temp_directory_path() / ("qv-bench-migrate-" + ids::new_uuid_v4());
  core::assets::LibraryPaths paths;
  db::SharedDatabase db;

  Library() {
    paths = core::assets::create_library_paths(scratch / "lib").value();
    // As the program opens it: the search index's row map keeps bulk inserts linear.
    db = db::open_library_database(paths.db_path).value();
    const std::string bytes(kFileBytes, 'x');
    auto conn = db->lock();
    auto tx = conn.transaction().value();
    for (int i = 0; i < kAssets; ++i) {
      const std::string id = fmt::format("A{:06}", i);
      const fs::path store = paths.images_dir / id.substr(0, 4) / (id + ".jpg");
      const fs::path thumb = paths.thumbnails_dir / id.substr(0, 4) / (id + ".jpg");
      if (i < kFiles) {
        fs::create_directories(store.parent_path());
        std::ofstream(store, std::ios::binary).write(bytes.data(), bytes.size());
      }
      (void)tx.execute(
          "INSERT INTO assets (id,name,ext,store_path,thumb_path,size,created_at) "
          "VALUES (?1,?1,'jpg',?2,?3,65536,1)",
          id, store.string(), thumb.string());
      (void)tx.execute(
          "INSERT INTO analyses (id,asset_id,kind,payload,created_at) VALUES "
          "(?1,?1,'caption',?2,1)",
          id, fmt::format(R"({{"text":"a photo","source":"{}"}})", store.string()));
    }
    (void)tx.execute("DELETE FROM creative_file_queue");
    (void)tx.commit();
  }
  ~Library() {
    db.reset();
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
};

void BM_MigrateLibrary(benchmark::State& state) {
  Library lib;
  int run = 0;
  for (auto _ : state) {
    const fs::path target = lib.scratch / fmt::format("moved-{}", run++);
    auto r = core::migrate::migrate_library(*lib.db, lib.paths, target.string(), {});
    if (!r) state.SkipWithError("migrate failed");
    state.PauseTiming();
    (void)core::migrate::abandon_library_move(*lib.db, target);
    state.ResumeTiming();
  }
  state.counters["files/s"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB/s"] = benchmark::Counter(double(kFiles) * kFileBytes / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MigrateLibrary)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// What the lock is held for: the snapshot of the whole database.
void BM_SnapshotLockHold(benchmark::State& state) {
  Library lib;
  int run = 0;
  for (auto _ : state) {
    const fs::path copy = lib.scratch / fmt::format("snapshot-{}.db", run++);
    auto conn = lib.db->lock();
    auto st = conn.prepare("VACUUM INTO ?1").value();
    st.bind(1, copy.string());
    if (!st.step()) state.SkipWithError("VACUUM INTO failed");
  }
}
BENCHMARK(BM_SnapshotLockHold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_RewriteLibraryPaths(benchmark::State& state) {
  Library lib;
  int run = 0;
  for (auto _ : state) {
    // Each run moves the paths on, so every run rewrites all of them.
    const fs::path from = run == 0 ? lib.paths.root : lib.scratch / fmt::format("r{}", run - 1);
    const fs::path to = lib.scratch / fmt::format("r{}", run++);
    auto n = core::migrate::rewrite_library_root_paths(*lib.db, from, to);
    if (!n || *n != 3 * kAssets) state.SkipWithError("rewrite missed rows");
  }
  state.counters["rows"] = 3.0 * kAssets;
}
BENCHMARK(BM_RewriteLibraryPaths)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
