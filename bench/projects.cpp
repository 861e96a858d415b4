// What a user waits for around projects: making a project from a folder of full-size photos
// (files/s, to set beside bench_import_folder on the same tree), refreshing a bound folder of
// 20,000 pictures of which 19,990 are already in the library, and the project list of 500
// projects over 100,000 assets. All through the dispatcher, as the page calls them.
// QV_BENCH_IMPORT_FILES sets the photo count (48 by default) as it does for the import.
#include "core/projects/projects.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/dispatch_library.h"
#include "bench/support/folder_import.h"
#include "bench/support/photos.h"
#include "db/database.h"
#include "platform/allocator.h"
#include "support/canvas_fill.h"

namespace {

const bool kAllocatorTuned = (qv::platform::tune_allocator_for_pictures(), true);

namespace fs = std::filesystem;
using namespace qv;
using bench::must;
using bench::scratch_root;

void BM_CreateProject(benchmark::State& state) {
  bench::time_photo_tree_command(
      state, "create_project",
      [](const fs::path& folder) {
        return nlohmann::json{{"workspacePath", folder.string()}};
      },
      [](const std::string& reply, int files) {
        return reply.find(fmt::format("\"imported_count\":{}", files)) != std::string::npos;
      });
}
BENCHMARK(BM_CreateProject)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// ---- refresh ---------------------------------------------------------------------------------
constexpr int kFolderFiles = 20'000;
constexpr int kNewFiles = 10;

// 19,990 files the library already has (empty: they are never opened, only listed and looked
// up) and 10 real 1920x1080 photos it has not, in 20 sub-folders.
const fs::path& refresh_folder() {
  static const fs::path folder = [] {
    const fs::path dir = fs::canonical(scratch_root()) / "bound";
    for (int s = 0; s < 20; ++s) fs::create_directories(dir / fmt::format("set-{:02d}", s));
    const std::string photo = bench::encode_photo(1920, 1080, 3, false);
    for (int i = 0; i < kFolderFiles; ++i) {
      std::ofstream out(dir / fmt::format("set-{:02d}", i % 20) / fmt::format("IMG_{:05d}.jpg", i),
                        std::ios::binary);
      if (i >= kFolderFiles - kNewFiles) out << bench::photo_variant(photo, false, i);
    }
    return dir;
  }();
  return folder;
}

// The project bound to the folder, and every file but the last `unknown` recorded as an asset
// imported from it.
void fill_known(db::Database& db, int unknown) {
  const fs::path& dir = refresh_folder();
  auto conn = db.lock();
  auto tx = conn.transaction();
  must(tx);
  must(conn.execute(
      "INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at,title_source,"
      "updated_at,last_opened_at) VALUES ('p','bound',?1,?1,'user',1,'manual',1,1)",
      dir.string()));
  must(conn.execute("INSERT INTO project_canvases VALUES ('p','{\"schema_version\":1}',1,1)"));
  for (int i = 0; i < kFolderFiles - unknown; ++i) {
    const std::string id = fmt::format("a{:05d}", i);
    const fs::path file =
        dir / fmt::format("set-{:02d}", i % 20) / fmt::format("IMG_{:05d}.jpg", i);
    must(conn.execute(
        "INSERT INTO assets (id,name,ext,origin_path,store_path,width,height,created_at) VALUES "
        "(?1,?1,'jpg',?2,'/lib/images/'||?1||'.jpg',1920,1080,1)",
        id, file.string()));
    must(conn.execute("INSERT INTO project_assets VALUES ('p',?1,1)", id));
  }
  must(tx->commit());
}

// Arg 0: every file known (the refresh's own work); arg 10: the ten new photos ingested too.
void BM_RefreshProject20k(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const int unknown = static_cast<int>(state.range(0));
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = scratch_root() / fmt::format("refresh-{}", run++);
    auto lib = bench::open_dispatch_library(root, nullptr,
                                            [&](db::Database& db) { fill_known(db, unknown); });
    state.ResumeTiming();

    auto [ok, text] = bench::call(*lib.dispatcher, "refresh_project", {{"projectId", "p"}});

    state.PauseTiming();
    if (!ok || text != fmt::format("{{\"added_count\":{}}}", unknown)) {
      state.SkipWithError(("refresh_project replied " + text).c_str());
    }
    lib.runtime->shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RefreshProject20k)
    ->Arg(0)
    ->Arg(kNewFiles)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- list ------------------------------------------------------------------------------------
void fill_projects(db::Database& db) {
  auto conn = db.lock();
  auto tx = conn.transaction();
  must(tx);
  for (int p = 0; p < 500; ++p) {
    must(conn.execute(
        "INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at,title_source,"
        "updated_at,last_opened_at) VALUES (?1,?1,'/w/'||?1,'/w/'||?1,'user',?2,'manual',?2,?2)",
        fmt::format("p{:03d}", p), 1'700'000'000 + p));
  }
  for (int i = 0; i < 100'000; ++i) {
    const std::string id = fmt::format("a{:06d}", i);
    must(
        conn.execute("INSERT INTO assets (id,name,ext,store_path,width,height,created_at) VALUES "
                     "(?1,?1,'jpg','/lib/images/'||?1||'.jpg',1920,1080,1)",
                     id));
    must(conn.execute("INSERT INTO project_assets VALUES (?1,?2,1)",
                      fmt::format("p{:03d}", i % 500), id));
  }
  must(tx->commit());
}

void BM_ListProjects500(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  // The benchmark function runs more than once: each run fills a library of its own.
  static int run = 0;
  auto lib = bench::open_dispatch_library(scratch_root() / fmt::format("list-{}", run++), nullptr,
                                          fill_projects);
  for (auto _ : state) {
    auto [ok, text] = bench::call(*lib.dispatcher, "list_projects", nlohmann::json::object());
    if (!ok || text.size() < 500) state.SkipWithError(("list_projects replied " + text).c_str());
  }
  lib.runtime->shutdown();
  std::error_code ec;
  fs::remove_all(lib.root, ec);
}
BENCHMARK(BM_ListProjects500)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same list read and written on the benchmark's own thread, so its CPU time is the work
// itself whatever else the machine is doing.
void BM_ListProjects500Direct(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  static int run = 0;
  auto lib = bench::open_dispatch_library(scratch_root() / fmt::format("list-direct-{}", run++),
                                          nullptr, fill_projects);
  for (auto _ : state) {
    auto rows = core::projects::list_projects(*lib.db);
    if (!rows || rows->size() != 500) state.SkipWithError("list_projects failed");
    benchmark::DoNotOptimize(core::projects::serialize_project_summaries(*rows));
  }
  lib.runtime->shutdown();
  std::error_code ec;
  fs::remove_all(lib.root, ec);
}
BENCHMARK(BM_ListProjects500Direct)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
