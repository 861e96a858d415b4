// The old-layout (history) move's preview where the user waits: 10,000 old-layout files of a
// library with 200 projects, each with a canvas of 50 cards and a draft, and how long the
// library stays locked while the plan is made. Beside it, the uses lookup asset by asset (as
// planning did before the batch lookup) over a sample, to show what the batch saves.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "bench/support/canvas_fill.h"
#include "bench/support/dispatch_library.h"
#include "core/file_workspace/legacy_move.h"
#include "core/file_workspace/moves.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::must;
namespace fw = qv::core::file_workspace;

constexpr int kFiles = 10'000;
constexpr int kProjects = 200;
constexpr int kCardsPerCanvas = 50;

struct History {
  fs::path dir;
  fs::path legacy;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<fw::FileWorkspaceState> state;
  std::vector<std::pair<std::string, std::string>> assets;
  ~History() {
    state.reset();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

History& history() {
  static History h;
  if (h.db) return h;
  spdlog::set_level(spdlog::level::warn);
  h.dir = fs::canonical(bench::make_scratch_dir("qv-bench-history-"));
  h.legacy = h.dir / "old-images";
  fs::create_directories(h.legacy);
  auto opened = db::open_database(h.dir / "library.db");
  if (!opened) std::abort();
  h.db = std::make_unique<db::Database>(std::move(*opened));
  must(db::migrate_database(*h.db));
  must(db::install_speed_support(*h.db));
  {
    auto conn = h.db->lock();
    auto tx = conn.transaction(db::TxMode::Immediate);
    must(tx);
    for (int p = 0; p < kProjects; ++p) {
      must(tx->execute(
          "INSERT INTO projects (id,name,workspace_path,workspace_key,created_at) VALUES "
          "(?1,?2,?3,?1,?4)",
          fmt::format("P{:03}", p), fmt::format("项目 {}", p), fmt::format("/w/{}", p), p));
      must(tx->execute(
          "INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES "
          "(?1,'{\"schema_version\":1,\"text\":\"draft\"}',1,1)",
          fmt::format("P{:03}", p)));
    }
    for (int i = 0; i < kFiles; ++i) {
      const std::string id = fmt::format("A{:05}", i);
      const fs::path file = h.legacy / (id + ".png");
      std::ofstream(file, std::ios::binary) << id << std::string(1024, 'x');
      must(
          tx->execute("INSERT INTO assets (id,name,ext,store_path,size,created_at) VALUES "
                      "(?1,?1,'png',?2,1029,1)",
                      id, file.string()));
      h.assets.emplace_back(id, file.string());
      // Most files belong to one project, a few to two, one in ten to none.
      if (i % 10 != 0) {
        must(tx->execute("INSERT INTO project_assets VALUES (?1,?2,1)",
                         fmt::format("P{:03}", i % kProjects), id));
      }
      if (i % 7 == 0) {
        must(tx->execute("INSERT OR IGNORE INTO project_assets VALUES (?1,?2,1)",
                         fmt::format("P{:03}", (i / 7) % kProjects), id));
      }
    }
    // Each canvas: cards showing some of the files, with the stored path inside the payload.
    int n = 0;
    for (int p = 0; p < kProjects; ++p) {
      for (int c = 0; c < kCardsPerCanvas; ++c, ++n) {
        const auto& [id, path] = h.assets[(n * 37) % kFiles];
        const nlohmann::json payload = {
            {"schema_version", 1},
            {"name", id},
            {"src", path},
            {"meta", {{"prompt", "a long prompt text " + std::to_string(n)}, {"w", 640}}}};
        must(tx->execute(
            "INSERT INTO canvas_nodes (id,project_id,kind,asset_id,role,payload_json,x,y,width,"
            "height,created_at,updated_at) VALUES (?1,?2,'asset',?3,'reference',?4,0,0,1,1,1,1)",
            fmt::format("N{}", n), fmt::format("P{:03}", p), id, payload.dump()));
      }
    }
    must(tx->commit());
  }
  fw::FileWorkspaceConfig config;
  config.root = h.dir / "QuorvelleLibrary";
  fs::create_directories(*config.root);
  h.state = std::make_unique<fw::FileWorkspaceState>(h.dir / "file-workspace.json",
                                                     h.dir / "default", config);
  return h;
}

void BM_HistoryPreview(benchmark::State& state) {
  auto& h = history();
  for (auto _ : state) {
    auto preview = fw::preview_legacy_library_move(*h.state, h.legacy, *h.db);
    must(preview);
    benchmark::DoNotOptimize(preview->token.data());
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_HistoryPreview)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The part of the preview that holds the library's lock.
void BM_HistoryPlanLockHold(benchmark::State& state) {
  auto& h = history();
  for (auto _ : state) {
    auto conn = h.db->lock();
    auto plan = fw::plan_legacy_library_move(*h.state, conn, h.legacy);
    must(plan);
    benchmark::DoNotOptimize(plan->plan.items.data());
  }
}
BENCHMARK(BM_HistoryPlanLockHold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Uses of every file at once.
void BM_ProjectsOfAssetsBatch(benchmark::State& state) {
  auto& h = history();
  for (auto _ : state) {
    auto conn = h.db->lock();
    auto uses = fw::projects_of_assets(conn, h.assets);
    must(uses);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ProjectsOfAssetsBatch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Uses asset by asset, over the first 200 files (the rate gives the full set's time).
void BM_ProjectsOfAssetOneByOne(benchmark::State& state) {
  auto& h = history();
  constexpr int kSample = 200;
  for (auto _ : state) {
    auto conn = h.db->lock();
    for (int i = 0; i < kSample; ++i) {
      must(fw::projects_of_asset(conn, h.assets[i].first, h.assets[i].second));
    }
  }
  state.SetItemsProcessed(state.iterations() * kSample);
}
BENCHMARK(BM_ProjectsOfAssetOneByOne)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
