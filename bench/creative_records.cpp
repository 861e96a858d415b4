// Side records: one background export pass (64 queued assets with 4 MB files, hashed and
// written beside the media), and saving the records of one folder of 64 files in a library of
// 10k assets, which is what the user waits for after pressing "save records".
#include "core/file_workspace/creative_records.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include "db/migrations.h"
#include "db/query_support.h"
#include "support/ids.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

// Runs both cases against one shared library, built at the first call of library() and deleted at
// exit. The first 64 assets have real files in the "shoot" folder; the other 9,936 are rows whose
// paths lead to files that are not created. The export case puts the folder back in the queue off
// the clock before each pass, while the save case names the folder and expects nothing left
// pending.
constexpr int kLibrarySize = 10'000;
constexpr int kFolderFiles = 64;
constexpr std::size_t kFileBytes = 4u << 20;

struct Library {
  // Must stay the first member: folder and records are built from it, and members are initialised
  // in declaration order.
  fs::path root = fs::temp_directory_path() / ("qv-bench-records-" + ids::new_uuid_v4());
  fs::path folder = root / "shoot";
  fs::path records = root / "creative-records";
  db::SharedDatabase db;

  Library() {
    fs::create_directories(folder);
    db = db::new_shared_database(db::open_database(root / "library.db").value());
    if (!db::migrate_database(*db)) std::abort();
    if (!db::install_speed_support(*db)) std::abort();
    std::mt19937_64 rng(7);
    std::string bytes(kFileBytes, '\0');
    auto conn = db->lock();
    // One transaction holds all 20,000 inserts. The queue is emptied before the commit, so the
    // first export pass finds just what queue_folder puts there.
    auto tx = conn.transaction().value();
    for (int i = 0; i < kLibrarySize; ++i) {
      const std::string id = fmt::format("A{:05}", i);
      fs::path store = root / "elsewhere" / (id + ".jpg");
      if (i < kFolderFiles) {
        store = folder / (id + ".jpg");
        // New random content for each file, so no two share a digest.
        for (auto& c : bytes) c = static_cast<char>(rng());
        std::ofstream(store, std::ios::binary).write(bytes.data(), bytes.size());
      }
      (void)tx.execute(
          "INSERT INTO assets (id,name,ext,store_path,size,width,height,created_at,file_mtime) "
          "VALUES (?1,?1,'jpg',?2,?3,4000,3000,1,1)",
          id, store.string(), static_cast<std::int64_t>(kFileBytes));
      (void)tx.execute(
          "INSERT INTO analyses (id,asset_id,kind,payload,created_at) VALUES "
          "(?1,?1,'caption','{\"text\":\"a photo\"}',1)",
          id);
    }
    (void)tx.execute("DELETE FROM creative_file_queue");
    (void)tx.commit();
  }
  ~Library() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Touches the rating of the assets below "shoot" and leaves the queue table alone; the export
  // pass relies on that update to queue exactly those 64.
  void queue_folder() {
    auto conn = db->lock();
    (void)conn.execute("UPDATE assets SET rating=rating+1 WHERE store_path LIKE ?1",
                       folder.string() + "/%");
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_ExportPass64(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    state.PauseTiming();
    lib.queue_folder();
    state.ResumeTiming();
    auto n = core::file_workspace::export_creative_records(*lib.db, lib.records);
    // A pass that exported fewer records would look fast, so any count but 64 fails the run.
    if (!n || *n != kFolderFiles) state.SkipWithError("export pass failed");
  }
  // One pass counts as 64 times 4 MiB, or 256 MiB.
  state.SetBytesProcessed(state.iterations() * kFolderFiles * kFileBytes);
}
BENCHMARK(BM_ExportPass64)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveFolderRecords(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = core::file_workspace::queue_all_creative_records(*lib.db, lib.records, lib.folder);
    if (!r || r->total != kFolderFiles || r->pending != 0) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveFolderRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
