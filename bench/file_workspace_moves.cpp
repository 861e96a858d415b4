// What a data-folder move costs where the user waits: the preview's walk of the data folder and
// its token at 100,000 and 500,000 entries, and the commit's rewrite of every stored path of a
// library of 100,000 assets beside a 20,000-node canvas (rolled back after each run).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "bench/support/canvas_fill.h"
#include "bench/support/dispatch_library.h"
#include "bench/support/library_fill.h"
#include "core/file_workspace/data_folder_move.h"
#include "core/file_workspace/moves.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using bench::must;
namespace fw = qv::core::file_workspace;

// The scratch folders made here, removed when the program ends.
struct Folders {
  std::map<int, fs::path> made;
  std::vector<fs::path> scratch;
  ~Folders() {
    std::error_code ec;
    for (const auto& dir : scratch) fs::remove_all(dir, ec);
  }
};

// `entries` files and folders: folders of 99 small files each.
fs::path data_folder(int entries) {
  static Folders folders;
  auto& made = folders.made;
  if (auto it = made.find(entries); it != made.end()) return it->second;
  const fs::path scratch = fs::canonical(bench::make_scratch_dir("qv-bench-move-"));
  folders.scratch.push_back(scratch);
  const fs::path root = scratch / "QuorvelleLibrary";
  int n = 1;  // the "项目" folder
  for (int d = 0; n < entries; ++d) {
    const fs::path dir = root / "项目" / fmt::format("p-{}", d);
    fs::create_directories(dir);
    ++n;
    for (int f = 0; f < 99 && n < entries; ++f, ++n) {
      std::ofstream(dir / fmt::format("{}.png", f)) << f;
    }
  }
  made[entries] = root;
  return root;
}

void BM_ScanMoveSourceAndToken(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const fs::path root = data_folder(static_cast<int>(state.range(0)));
  fw::FileWorkspaceConfig config;
  config.root = root;
  for (auto _ : state) {
    auto entries = fw::scan_move_source(root);
    must(entries);
    auto token = fw::move_preview_token(root, root.parent_path() / "new", config, *entries);
    must(token);
    benchmark::DoNotOptimize(token->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScanMoveSourceAndToken)
    ->Arg(100'000)
    ->Arg(500'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

struct Library {
  fs::path dir;
  std::unique_ptr<db::Database> db;
  ~Library() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Library& library_100k() {
  static Library lib;
  if (!lib.db) {
    spdlog::set_level(spdlog::level::warn);
    lib.dir = bench::make_scratch_dir("qv-bench-move-db-");
    auto opened = db::open_database(lib.dir / "library.db");
    if (!opened) std::abort();
    lib.db = std::make_unique<db::Database>(std::move(*opened));
    must(db::migrate_database(*lib.db));
    must(db::install_speed_support(*lib.db));
    bench::fill_library(*lib.db, 100'000);
    bench::fill_canvas(*lib.db, 20'000);
  }
  return lib;
}

void BM_RewriteMovedPaths(benchmark::State& state) {
  auto& lib = library_100k();
  for (auto _ : state) {
    auto conn = lib.db->lock();
    auto tx = conn.transaction();
    must(tx);
    must(fw::rewrite_moved_paths(conn, "/lib", "/mnt/new/lib"));
    // Dropped unfinished: rolled back, so every run rewrites everything again.
  }
}
BENCHMARK(BM_RewriteMovedPaths)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
