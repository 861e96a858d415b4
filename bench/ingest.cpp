// Ingest throughput on full-size photos, side by side with a bare full decode of the same
// files (the floor: what `vips avg` does), with 1 worker and with every core busy; and the cost
// of one near-duplicate lookup at 10k and 100k hashed assets.
#include "core/assets/ingest.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <vips/vips.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/support/photos.h"
#include "core/assets/near_duplicates.h"
#include "db/migrations.h"
#include "db/search_index_rows.h"
#include "media/image.h"
#include "media/tools.h"
#include "platform/allocator.h"
#include "support/files.h"
#include "support/ids.h"

namespace {

// As the program does at start-up.
const bool kAllocatorTuned = (qv::platform::tune_allocator_for_pictures(), true);

namespace fs = std::filesystem;
using namespace qv;

using bench::scratch_root;

// A failed write ends the whole run, because timings over an incomplete photo set would not be
// comparable.
void write_photo(const fs::path& path, uint32_t w, uint32_t h, int seed, bool png) {
  if (!files::atomic_write_file(files::real_file_env(), path, bench::encode_photo(w, h, seed, png)))
    std::abort();
}

// 12 JPEGs of 4000x3000 and 4 PNGs of 3000x2000, made once.
const std::vector<fs::path>& photos() {
  // The set is built on the first call and kept for the whole process. Callers fetch it before
  // their timing loop, so encoding and writing the photos never counts towards a measured
  // iteration.
  static const std::vector<fs::path> files = [] {
    media::ensure_vips();
    std::vector<fs::path> out;
    const fs::path dir = scratch_root() / "photos";
    fs::create_directories(dir);
    for (int i = 0; i < 16; ++i) {
      // Indexes 3, 7, 11 and 15 become PNGs, so the slower format is spread through the list
      // rather than bunched at one end.
      const bool png = i % 4 == 3;
      out.push_back(dir / fmt::format("photo-{:02d}.{}", i, png ? "png" : "jpg"));
      write_photo(out.back(), png ? 3000 : 4000, png ? 2000 : 3000, i, png);
    }
    return out;
  }();
  return files;
}

// Runs `work(file)` over all photos with `threads` workers taking files in turn.
template <class F>
void run_parallel(int threads, const std::vector<fs::path>& files, F&& work) {
  // Each fetch-and-increment hands out an index once, so no file is processed twice, and a worker
  // that finishes early simply takes the next one. The counter runs past the end by one per
  // worker: with 16 files and 4 workers it stops at 20.
  std::atomic<size_t> next{0};
  // Declared after the counter so that it is destroyed first: the jthread destructors join every
  // worker while the counter still exists, and the function returns only when all files are done.
  // The workers share one `work` object, so it must be callable from several threads at once.
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < files.size(); i = next++) work(files[i]);
    });
  }
}

void BM_BareDecode(benchmark::State& state) {
  const auto& files = photos();
  for (auto _ : state) {
    run_parallel(static_cast<int>(state.range(0)), files, [](const fs::path& f) {
      // Opening an image reads little more than its header; vips decodes lazily. It is the average
      // below that pulls every pixel through the decoder, which is why it is computed although
      // nobody needs the value.
      VipsImage* img =
          vips_image_new_from_file(f.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      double avg = 0;
      if (img == nullptr || vips_avg(img, &avg, nullptr) != 0) std::abort();
      g_object_unref(img);
      benchmark::DoNotOptimize(avg);
    });
  }
  // This counter kind multiplies the value by the iteration count and divides by the elapsed time:
  // 16 files over 2 iterations in 4 seconds reads as 8 files/s.
  state.counters["files/s"] =
      benchmark::Counter(double(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}

struct Library {
  core::assets::LibraryPaths paths;
  db::SharedDatabase db;
};

// A new ULID names each root, so no iteration meets assets recorded by an earlier one.
Library fresh_library() {
  const fs::path root = scratch_root() / ("lib-" + ids::new_ulid());
  auto paths = core::assets::create_library_paths(root);
  return {*paths, db::open_library_database(paths->db_path).value()};
}

// Every worker ingests into the same library and database, so the run with all cores also includes
// whatever the workers wait for each other there. Creating and deleting the library stay outside
// the timed part.
void BM_Ingest(benchmark::State& state) {
  const auto& files = photos();
  for (auto _ : state) {
    state.PauseTiming();
    Library lib = fresh_library();
    state.ResumeTiming();
    run_parallel(static_cast<int>(state.range(0)), files, [&](const fs::path& f) {
      if (!core::assets::ingest_file(lib.paths, nullptr, *lib.db, f, false)) std::abort();
    });
    state.PauseTiming();
    // The database handle is dropped before its directory is deleted, so the files are not removed
    // from under an open connection.
    lib.db.reset();
    fs::remove_all(lib.paths.root);
    state.ResumeTiming();
  }
  state.counters["files/s"] =
      benchmark::Counter(double(files.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// hardware_concurrency may return 0 when the count is unknown, and zero workers would process
// nothing, hence the minimum of 1. This must stay above the registrations below, which read it
// during static initialisation in order of appearance.
const int kAllCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Wall time is needed because the main thread only waits in the joins; its own CPU time would
// leave out the work done in the pool.
BENCHMARK(BM_BareDecode)->Arg(1)->Arg(kAllCores)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingest)->Arg(1)->Arg(kAllCores)->UseRealTime()->Unit(benchmark::kMillisecond);

// An import whose costliest picture comes last in the list: 23 JPEGs of 1920x1080, then one PNG
// of 5120x2880, through ingest_files with every core (the import's own path).
const std::vector<fs::path>& costliest_last() {
  static const std::vector<fs::path> files = [] {
    media::ensure_vips();
    std::vector<fs::path> out;
    const fs::path dir = scratch_root() / "costliest-last";
    fs::create_directories(dir);
    for (int i = 0; i < 24; ++i) {
      // The last picture has about 14.7 megapixels against 2.1 for each of the others. Started
      // last, it would keep one core busy while the rest sit idle.
      const bool last = i == 23;
      out.push_back(dir / fmt::format("picture-{:02d}.{}", i, last ? "png" : "jpg"));
      write_photo(out.back(), last ? 5120 : 1920, last ? 2880 : 1080, 100 + i, last);
    }
    return out;
  }();
  return files;
}

void BM_IngestFilesCostliestLast(benchmark::State& state) {
  const auto& files = costliest_last();
  for (auto _ : state) {
    state.PauseTiming();
    Library lib = fresh_library();
    state.ResumeTiming();
    for (const auto& r : core::assets::ingest_files(lib.paths, nullptr, *lib.db, files)) {
      if (!r) std::abort();
    }
    state.PauseTiming();
    lib.db.reset();
    fs::remove_all(lib.paths.root);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_IngestFilesCostliestLast)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- near-duplicate lookup -----------------------------------------------------------------

std::string random_hash(std::mt19937_64& rng) { return fmt::format("{:016x}", rng()); }

// Libraries are cached by size, since the benchmark function may be called several times with
// growing iteration counts and refilling 100,000 rows each time would dominate the run.
db::Database& hashed_library(int64_t n) {
  static std::map<int64_t, db::SharedDatabase> made;
  auto& slot = made[n];
  if (!slot) {
    Library lib = fresh_library();
    // Seeding with the size gives the same stored hashes on every run; only the ids differ.
    std::mt19937_64 rng(n);
    auto conn = lib.db->lock();
    // One transaction covers all the inserts, which spares a commit per row.
    auto tx = conn.transaction();
    for (int64_t i = 0; i < n; ++i) {
      if (!tx->execute("INSERT INTO assets (id, name, phash, width, height) VALUES (?1, ?1, ?2, "
                       "1000, 800)",
                       ids::new_ulid(), random_hash(rng))) {
        std::abort();
      }
    }
    if (!tx->commit()) std::abort();
    // The cached handle keeps the database open after `lib` goes out of scope. The connection lock
    // ends with this block too, so the caller gets a database that nobody here still holds.
    slot = lib.db;
  }
  return *slot;
}

void BM_FindSimilarAsset(benchmark::State& state) {
  db::Database& db = hashed_library(state.range(0));
  // A fixed seed gives both library sizes the same sequence of lookups, with a new hash for each
  // iteration.
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto r = core::assets::find_similar_asset(db, random_hash(rng));
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_FindSimilarAsset)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
