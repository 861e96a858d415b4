// What a bulk import waits for on the search index: N new pictures, each with a caption, written
// in one transaction, with the index triggers as the migrations leave them (arg 0) and with the
// row map (arg 1); and the one-time install of the map into a library of 100,000 pictures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>

#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "db/search_index_rows.h"

namespace {

namespace fs = std::filesystem;
using namespace qv::db;

// mkdtemp creates the directory and overwrites the six X's in place, so it needs the string's own
// writable buffer, and tmpl holds the real path afterwards. The caller removes the directory.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// Migrations run first, because the later steps install onto the schema they create. With mapped
// false the row map install is not called and the triggers stay as they were.
Database fresh(const fs::path& file, bool mapped) {
  auto db = open_database(file).value();
  if (!migrate_database(db)) std::abort();
  if (!install_speed_support(db)) std::abort();
  if (mapped && !install_search_index_row_map(db)) std::abort();
  return db;
}

// Writes count assets numbered from first, each with one caption, in a single transaction, so the
// commit is paid once per batch. Ids come from the number alone, so ranges that don't overlap give
// distinct ids.
void insert_assets(Database& db, int first, int count) {
  auto conn = db.lock();
  auto tx = conn.transaction(TxMode::Immediate).value();
  for (int i = first; i < first + count; ++i) {
    const std::string id = fmt::format("A{:07}", i);
    tx.execute("INSERT INTO assets (id, name, created_at) VALUES (?1, ?2, ?3)", id,
               fmt::format("sunset harbour {}", i), 1700000000 + i)
        .value();
    // The asset goes in first, since the caption refers to it by id. In the payload, doubled
    // braces are fmt's escape for literal ones, and {0} puts the same number in both texts.
    tx.execute(
          "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, "
          "'caption', ?3, 0)",
          fmt::format("C{:07}", i), id,
          fmt::format(
              R"({{"text":"海边日落 {0}","sections":[{{"title":"构图","body":"居中 {0}"}}]}})", i))
        .value();
  }
  tx.commit().value();
}

void BM_BulkInsertWithCaptions(benchmark::State& state) {
  // The level is set for the whole process and keeps info messages out of the timed work.
  spdlog::set_level(spdlog::level::warn);
  const int n = static_cast<int>(state.range(0));
  const bool mapped = state.range(1) != 0;
  state.SetLabel(mapped ? "row map" : "original triggers");
  const auto dir = make_temp_dir();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new file per round means the inserts always start from an empty library.
    auto db = fresh(dir / fmt::format("library-{}.db", round++), mapped);
    state.ResumeTiming();
    insert_assets(db, 0, n);
  }
  fs::remove_all(dir);
  // The counter multiplies n by the iterations and divides by the elapsed time: 5000 assets in 2 s
  // show as 2500.
  state.counters["assets/s"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BulkInsertWithCaptions)
    ->Args({5000, 0})
    ->Args({10000, 0})
    ->Args({20000, 0})
    ->Args({5000, 1})
    ->Args({10000, 1})
    ->Args({20000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_InstallIntoExistingLibrary(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const auto dir = make_temp_dir();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = fresh(dir / fmt::format("library-{}.db", round++), true);
    // The rows are written before the timer resumes, so the install is timed against a full
    // library.
    insert_assets(db, 0, static_cast<int>(state.range(0)));
    // Put the original triggers back, as an existing library has them.
    {
      // The block gives conn back before the install is called on the same database.
      auto conn = db.lock();
      conn.execute_batch(
              "DROP TRIGGER fts_ad; CREATE TRIGGER fts_ad AFTER DELETE ON assets "
              "BEGIN DELETE FROM library_fts WHERE asset_id = OLD.id; END")
          .value();
    }
    state.ResumeTiming();
    if (!install_search_index_row_map(db)) state.SkipWithError("install failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_InstallIntoExistingLibrary)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
