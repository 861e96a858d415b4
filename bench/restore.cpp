// Restore from side records: a folder of 1,000 photos of 3 MB, each with its record in
// ".quorvelle" (an analysis, two tags and a prompt), restored into an empty library. Measures
// what the user waits for: the scan, the preview (scan and plan), and the restore itself, with
// how long the restore keeps every other database user waiting (it probes, previews and hashes
// each file under the lock). The restore runs once per library, with the preview cache cold and
// then warm.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <thread>

#include "core/file_workspace/moves.h"
#include "core/file_workspace/restore_apply.h"
#include "core/file_workspace/restore_plan.h"
#include "core/file_workspace/restore_scan.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "media/image.h"
#include "media/picture_ops.h"
#include "support/ids.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using Json = nlohmann::json;

constexpr int kFiles = 1'000;
constexpr std::size_t kFileBytes = 3u << 20;

// A decodable JPEG of noise, padded after its end marker to kFileBytes.
std::string base_jpeg() {
  std::mt19937 rng(11);
  auto picture = media::Picture::build(1600, 1200, 3, 8, [&](uint8_t* px, size_t row) {
    for (size_t y = 0; y < 1200; ++y) {
      for (size_t x = 0; x < row; ++x) px[y * row + x] = static_cast<uint8_t>(rng());
    }
  });
  if (!picture) std::abort();
  auto jpeg = media::encode_jpeg(*picture, 80);
  if (!jpeg) std::abort();
  if (jpeg->size() < kFileBytes) jpeg->resize(kFileBytes, '\0');
  return *jpeg;
}

struct Folder {
  fs::path root = fs::temp_directory_path() / ("qv-bench-restore-" + ids::new_uuid_v4());
  fs::path folder = root / "shoot";

  Folder() {
    fs::create_directories(folder / ".quorvelle");
    std::string bytes = base_jpeg();
    for (int i = 0; i < kFiles; ++i) {
      const std::string id = fmt::format("R{:04}", i);
      const std::string file = fmt::format("IMG_{:04}.jpg", i);
      // Distinct content per file: the last bytes (after the picture's end) carry the index.
      const std::string tag = fmt::format("{:08}", i);
      std::copy(tag.begin(), tag.end(), bytes.end() - static_cast<long>(tag.size()));
      std::ofstream(folder / file, std::ios::binary).write(bytes.data(), bytes.size());
      const Json record = {
          {"analyses",
           {{{"created_at", 1},
             {"id", "an-" + id},
             {"kind", "caption"},
             {"payload", R"({"text":"a photo of the shoot"})"},
             {"provider", "local"}}}},
          {"asset",
           {{"created_at", 1},
            {"ext", "jpg"},
            {"file_mtime", 1700000000},
            {"id", id},
            {"name", file},
            {"size", static_cast<std::int64_t>(bytes.size())}}},
          {"file", file},
          {"prompts", {{{"body", "a prompt"}, {"id", "p-" + id}, {"role", "source"}}}},
          {"sha256", core::file_workspace::fingerprint_file(folder / file).value()},
          {"tags", {{{"name", "shoot"}}, {{"name", fmt::format("roll {}", i % 10)}}}},
          {"version", 2}};
      std::ofstream(folder / ".quorvelle" / (id + ".json"), std::ios::binary) << record.dump(2);
    }
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

// An empty library of its own under the folder's root.
struct Library {
  fs::path root;
  db::SharedDatabase db;
  explicit Library(const fs::path& r) : root(r) {
    fs::create_directories(root);
    db = db::new_shared_database(db::open_database(root / "library.db").value());
    if (!db::migrate_database(*db)) std::abort();
    if (!db::install_speed_support(*db)) std::abort();
  }
};

void BM_RestoreScan(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    auto scan = core::file_workspace::scan_restore_folder(f.folder, true);
    if (!scan || scan->records.size() != kFiles) state.SkipWithError("scan failed");
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_RestoreScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RestorePreview(benchmark::State& state) {
  auto& f = folder();
  Library lib(f.root / ("lib-preview-" + ids::new_uuid_v4()));
  for (auto _ : state) {
    auto plan = core::file_workspace::preview_restore(*lib.db, f.folder, true);
    if (!plan || plan->items.size() != kFiles) state.SkipWithError("preview failed");
  }
}
BENCHMARK(BM_RestorePreview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The restore into a fresh library; `previews` names the library root whose preview cache is
// used (a new one: cold; a shared one filled by an earlier run: warm).
void run_apply(benchmark::State& state, bool warm) {
  auto& f = folder();
  const fs::path previews_root = f.root / (warm ? "lib-warm" : "lib-cold-" + ids::new_uuid_v4());
  if (warm) {
    // Fill the shared cache once, outside the measurement.
    Library first(f.root / ("lib-fill-" + ids::new_uuid_v4()));
    auto plan = core::file_workspace::preview_restore(*first.db, f.folder, true);
    if (!plan || !core::file_workspace::apply_restore(*first.db, previews_root, f.folder, true,
                                                      plan->token)) {
      state.SkipWithError("filling the preview cache failed");
      return;
    }
  }
  double lock_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Library lib(f.root / ("lib-apply-" + ids::new_uuid_v4()));
    auto plan = core::file_workspace::preview_restore(*lib.db, f.folder, true);
    if (!plan) {
      state.SkipWithError("preview failed");
      break;
    }
    // Another database user: the longest it waits for the lock is how long the restore held it.
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::duration longest{};
    std::thread other([&] {
      while (!stop.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        { auto conn = lib.db->lock(); }
        longest = std::max(longest, std::chrono::steady_clock::now() - t0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    state.ResumeTiming();
    auto counts =
        core::file_workspace::apply_restore(*lib.db, previews_root, f.folder, true, plan->token);
    state.PauseTiming();
    stop = true;
    other.join();
    if (!counts || counts->imported != kFiles) state.SkipWithError("restore failed");
    lock_ms = std::max(lock_ms, std::chrono::duration<double, std::milli>(longest).count());
    state.ResumeTiming();
  }
  state.counters["db_lock_held_ms"] = lock_ms;
}

void BM_RestoreApplyColdPreviews(benchmark::State& state) { run_apply(state, false); }
BENCHMARK(BM_RestoreApplyColdPreviews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_RestoreApplyWarmPreviews(benchmark::State& state) { run_apply(state, true); }
BENCHMARK(BM_RestoreApplyWarmPreviews)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
