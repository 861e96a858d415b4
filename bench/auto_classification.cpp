// What the automatic classification and the global run wait for: one turn of the automatic loop
// on a library of 100,000 pictures with 10 queued (the switch read and the selection), the global
// preparation over 5,000 pictures of a data folder (first registration and a second run that
// finds them all registered), and the label list reply at 200 labels through the dispatcher.
#include "core/local_classification/auto_classification.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "bench/support/dispatch_library.h"
#include "bench/support/library_fill.h"
#include "bench/support/photos.h"
#include "commands/command_deps.h"
#include "core/labels/labels.h"
#include "core/labels/results.h"
#include "core/local_classification/global_preparation.h"
#include "db/query_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
namespace labels = qv::core::labels;
namespace lc = qv::core::local_classification;

constexpr int kAssets = 100'000;
constexpr int kQueued = 10;
constexpr int kPictures = 5'000;
constexpr int kLabels = 200;

// Six padded digits keep text order equal to number order for the 100,000 ids: 42 becomes A000042,
// the last is A099999.
std::string asset_id(int i) { return fmt::format("A{:06d}", i); }

// Built on the first call and kept for the whole process, so repeated calls by the benchmark reuse
// the same rows. A failed migration or setup step aborts, since timings on a half-built library
// would mean nothing.
db::Database& turn_library() {
  static std::unique_ptr<db::Database> db = [] {
    const fs::path dir = bench::scratch_root() / "turn";
    fs::create_directories(dir);
    auto d = std::make_unique<db::Database>(db::open_database(dir / "library.db").value());
    if (!db::migrate_database(*d)) std::abort();
    if (!db::install_speed_support(*d)) std::abort();
    auto conn = d->lock();
    bench::drop_bulk_load_triggers(conn);
    // One transaction for all rows spares a commit per insert, which would make filling 100,000
    // pictures very slow.
    auto tx = conn.transaction(db::TxMode::Immediate).value();
    for (int i = 0; i < kAssets; ++i) {
      tx.execute(
            "INSERT INTO assets (id, name, ext, store_path, thumb_path, created_at) VALUES "
            "(?1, ?1, 'jpg', ?2, ?3, ?4)",
            asset_id(i), fmt::format("/lib/images/{}.jpg", asset_id(i)),
            fmt::format("/lib/thumbnails/{}.jpg", asset_id(i)), 1'700'000'000 + i)
          .value();
      // Every third picture gets an observation by the cloud classifier: 0, 3, up to 99,999, which
      // is 33,334 rows. The rest have none.
      if (i % 3 == 0) {
        tx.execute("INSERT INTO local_visual_observations VALUES (?1, ?2, 'seen', 1)", asset_id(i),
                   std::string(labels::kCloudClassifierId))
            .value();
      }
    }
    // The timed loop reads this switch first and reports "off" as an error when it is not set.
    tx.execute("UPDATE local_classification_state SET enabled=1").value();
    // Steps of 7 from the newest picture spread the queue over 99,999, 99,992 and so on down to
    // 99,936. Those with q = 0, 3, 6 and 9 are multiples of 3, so four of the ten also have an
    // observation from the loop above.
    for (int q = 0; q < kQueued; ++q) {
      tx.execute("INSERT INTO local_auto_classification_pending VALUES (?1)",
                 asset_id(kAssets - 1 - q * 7))
          .value();
    }
    tx.commit().value();
    // Runs after the commit, so that the query planner's statistics describe the filled tables.
    conn.execute_batch("ANALYZE").value();
    // Returning moves only the pointer: the Database stays at its heap address, so conn can still
    // be released afterwards.
    return d;
  }();
  return *db;
}

// The reads of a turn that finds work: the switch, then the selection (whose list is discarded).
void BM_AutoTurnReads(benchmark::State& state) {
  auto& db = turn_library();
  for (auto _ : state) {
    if (!labels::read_local_classification_enabled(db).value()) state.SkipWithError("off");
    auto queued = labels::select_assets_to_classify(db, true, labels::kCloudClassifierId, true);
    if (!queued || queued->size() == 0) state.SkipWithError("nothing queued");
    benchmark::DoNotOptimize(queued);
  }
}
BENCHMARK(BM_AutoTurnReads)->Unit(benchmark::kMillisecond);

struct Prepared {
  fs::path data;
  std::unique_ptr<db::Database> db;
  core::assets::LibraryPaths paths;
};

Prepared& prepared_library() {
  static Prepared p = [] {
    media::ensure_vips();
    const fs::path root = bench::scratch_root() / "global";
    // The library lives in lib, beside the data folder and not inside it, so the preparation's
    // walk of data does not meet the library's own files.
    Prepared out{root / "data", nullptr, core::assets::create_library_paths(root / "lib").value()};
    out.db = std::make_unique<db::Database>(db::open_database(root / "lib" / "library.db").value());
    if (!db::migrate_database(*out.db)) std::abort();
    if (!db::install_speed_support(*out.db)) std::abort();
    // Small camera-like pictures: the preparation's cost is per file (walk, fingerprint,
    // preview, rows), not per pixel.
    std::vector<std::string> bases;
    // Only eight pictures are encoded; each of the 5,000 files is a variant of one of them, made
    // with its own number.
    for (int b = 0; b < 8; ++b) bases.push_back(bench::encode_photo(320, 240, b, false));
    for (int i = 0; i < kPictures; ++i) {
      // Twenty folders of 250 files each. Picture 45 goes to roll-05/IMG_00045.jpg and is made
      // from base 45 % 8 = 5.
      const fs::path file =
          out.data / fmt::format("roll-{:02d}", i % 20) / fmt::format("IMG_{:05d}.jpg", i);
      fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the next one starts.
      std::ofstream(file, std::ios::binary) << bench::photo_variant(bases[i % 8], false, i);
    }
    return out;
  }();
  return p;
}

// Arg 0: the first run registers every picture; arg 1: every picture is found registered.
void BM_PrepareGlobalAssets(benchmark::State& state) {
  auto& p = prepared_library();
  std::atomic<bool> stop{false};
  const core::file_workspace::FileWorkspaceConfig config{.root = p.data};
  // An untimed run, so that this case also holds when a filter leaves out the arg 0 benchmark. Its
  // result can be dropped because the timed loop checks the count.
  if (state.range(0) == 1) {
    (void)lc::prepare_global_assets(config, *p.db, p.paths, stop, [](std::string_view) {});
  }
  for (auto _ : state) {
    auto result = lc::prepare_global_assets(config, *p.db, p.paths, stop, [](std::string_view) {});
    // Both cases must return all 5,000 ids: pictures that were already registered count too.
    if (!result || result->asset_ids.size() != kPictures) state.SkipWithError("not all taken");
  }
  state.counters["files/s"] =
      benchmark::Counter(double(kPictures) * state.iterations(), benchmark::Counter::kIsRate);
}
// One iteration only, and ahead of arg 1: both cases share one library, so any earlier run would
// leave nothing new to register.
BENCHMARK(BM_PrepareGlobalAssets)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PrepareGlobalAssets)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

bench::DispatchLibrary& label_dispatch() {
  static bench::DispatchLibrary lib = [] {
    auto l =
        bench::open_dispatch_library(bench::scratch_root() / "labels", nullptr,
                                     [](db::Database& db) { bench::fill_library(db, 20'000); });
    auto conn = l.db->lock();
    auto tx = conn.transaction(db::TxMode::Immediate).value();
    // Adds the 100 labels T100 to T199; lower numbers are left to the filler above.
    for (int t = 100; t < kLabels; ++t) {
      tx.execute("INSERT INTO tags (id, name, classification_description) VALUES (?1, ?2, ?3)",
                 fmt::format("T{}", t), fmt::format("label {}", t), "a label's description")
          .value();
    }
    tx.commit().value();
    l.app->deps->classifier = lc::new_local_classifier(l.root / "model");
    return l;
  }();
  return lib;
}

void BM_LabelListReply(benchmark::State& state) {
  auto& lib = label_dispatch();
  for (auto _ : state) {
    auto [ok, text] =
        bench::call(*lib.dispatcher, "local_classification_labels", nlohmann::json::object());
    if (!ok) state.SkipWithError(text.c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LabelListReply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
