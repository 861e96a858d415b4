// What the user waits for when opening the deletion dialog of a project: the unfinished-work
// count and the impact analysis, for a project of 500 assets in a library of 50,000 (every asset
// with a real file), with canvases, tasks and analyses of other projects to search.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/assets/library_paths.h"
#include "core/project_deletion/deletion_plan.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"

namespace {
namespace fs = std::filesystem;
using namespace qv;

// The destructor lets go of the database before it removes the directory, because the database
// file lies inside it. Keep that order if members are added.
struct Library {
  fs::path dir;
  core::assets::LibraryPaths paths;
  db::SharedDatabase db;
  ~Library() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Unlike `assert`, this check stays active in release builds, which is how benchmarks are normally
// compiled.
void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

// Paths come first, then the database at the path they name, then the schema, then the speed
// support on top of it. The rows go in last, into a finished schema. The library is returned by
// pointer, so its destructor runs once, for the one real directory.
std::unique_ptr<Library> build_library(int library_size, int project_size) {
  auto lib = std::make_unique<Library>();
  std::string pattern = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  lib->dir = pattern;
  auto paths = core::assets::create_library_paths(lib->dir / "lib");
  check(paths.has_value(), "paths");
  lib->paths = *paths;
  auto db = db::open_database(lib->paths.db_path);
  check(db.has_value(), "open");
  lib->db = db::new_shared_database(std::move(*db));
  check(db::migrate_database(*lib->db).has_value(), "migrate");
  check(db::install_speed_support(*lib->db).has_value(), "speed support");

  auto conn = lib->db->lock();
  // One transaction covers every insert, which spares a commit for each of the many thousand rows.
  auto tx = conn.transaction();
  check(tx.has_value(), "begin");
  // Takes any result type, so each insert below is checked and a failure names the kind of row
  // that caused it.
  auto ok = [&](auto r, const char* what) { check(r.has_value(), what); };
  for (int p = 0; p < 20; ++p) {
    const std::string id = "p" + std::to_string(p);
    ok(conn.execute("INSERT INTO projects (id,name,workspace_path,workspace_key,created_at) "
                    "VALUES (?1,?1,?1,?1,1)",
                    id),
       "project");
    // Thread ids are the project id with a "t" in front, so p0 gets "tp0". The canvas nodes below
    // rely on this when they build their thread id from the owner.
    ok(conn.execute("INSERT INTO creative_threads (id,project_id,title,origin,created_at,"
                    "updated_at) VALUES (?1,?2,'t','direct',1,1)",
                    "t" + id, id),
       "thread");
  }
  for (int i = 0; i < library_size; ++i) {
    char id[32];
    snprintf(id, sizeof id, "A%07d", i);
    const fs::path store = lib->paths.images_dir / (std::string(id) + ".png");
    const fs::path thumb = lib->paths.thumbnails_dir / (std::string(id) + ".webp");
    // The file holds only its asset id, which is enough for it to exist with some content while
    // 100,000 files stay cheap to write.
    std::ofstream(store) << id;
    std::ofstream(thumb) << id;
    ok(conn.execute(
           "INSERT INTO assets (id,name,store_path,thumb_path,origin_path,created_at,"
           "generation_session_id) VALUES (?1,?1,?2,?3,?4,1,?5)",
           std::string(id), store.string(), thumb.string(),
           "/home/user/Pictures/" + std::string(id) + ".png",
           i % 25 == 0 ? std::optional<std::string>("s" + std::to_string(i)) : std::nullopt),
       "asset");
    // The deleted project p0 holds the first `project_size` assets; every tenth is shared.
    const std::string owner = i < project_size ? "p0" : "p" + std::to_string(1 + i % 19);
    // Past the first `project_size` assets, the owner cycles through p1 to p19. For example, asset
    // 500 gives 1 + 500 % 19 = 7 and goes to p7.
    ok(conn.execute("INSERT INTO project_assets VALUES (?1,?2,1)", owner, std::string(id)),
       "member");
    // With 500 assets in p0, this gives 0, 10, ... 490 a second membership in p1: 50 shared
    // assets, leaving 450 that belong to p0 alone.
    if (i < project_size && i % 10 == 0) {
      ok(conn.execute("INSERT INTO project_assets VALUES ('p1',?1,1)", std::string(id)), "share");
    }
    // Remainder 3 never meets the shared assets, whose remainder is 0, so the nodes of p0 all show
    // assets that only p0 holds. That makes 50 nodes for p0 out of 5,000 in the library.
    if (i % 10 == 3) {
      const std::string node = "n" + std::to_string(i);
      ok(conn.execute("INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,"
                      "payload_json,x,y,width,height,created_at,updated_at) VALUES "
                      "(?1,?2,?3,'asset',?4,'reference',?5,?6,0,190,220,1,1)",
                      node, owner, "t" + owner, std::string(id),
                      "{\"schema_version\":1,\"snapshot\":{\"name\":\"" + std::string(id) +
                          "\",\"width\":1024,\"height\":1024},\"execution\":{\"job_id\":\"j" +
                          std::to_string(i) +
                          "\",\"turn_key\":\"k\",\"run_id\":null,"
                          "\"artifact_id\":null}}",
                      static_cast<double>(i)),
         "node");
    }
    // The same every-25th rule gave the asset its generation session, so the "s" id in this
    // payload matches the asset's own row. The payload also names the store path, giving the task
    // a second textual link to the asset. At 50,000 assets this makes 2,000 tasks, 20 of them in
    // p0.
    if (i % 25 == 0) {
      ok(conn.execute("INSERT INTO task_queue (id,kind,payload,status,created_at,project_id) "
                      "VALUES (?1,'gen',?2,'done',1,?3)",
                      "q" + std::to_string(i),
                      "{\"session_id\":\"s" + std::to_string(i) + "\",\"references\":[\"" +
                          store.string() + "\"],\"prompt\":\"x\"}",
                      owner),
         "task");
      // The asset is named both in its own column and inside the payload text.
      ok(conn.execute("INSERT INTO analyses (id,asset_id,kind,payload) VALUES "
                      "(?1,?2,'generation_meta',?3)",
                      "x" + std::to_string(i), std::string(id),
                      "{\"prompt\":\"a picture\",\"source\":\"" + std::string(id) + "\"}"),
         "analysis");
    }
  }
  check(tx->commit().has_value(), "commit");
  return lib;
}

void BM_ProjectDeleteImpact(benchmark::State& state) {
  // The static keeps one library for every call of this function, so the setup is paid once. It
  // also means the size comes from the first call only: a second Arg would reuse the first
  // library.
  static auto lib = build_library(static_cast<int>(state.range(0)), 500);
  for (auto _ : state) {
    // The lock is taken inside the loop and released at the end of each pass, so its cost is part
    // of the measurement.
    auto conn = lib->db->lock();
    auto work = core::project_deletion::count_unfinished_project_work(conn, "p0");
    auto plan = core::project_deletion::analyze_project_deletion(conn, lib->paths, nullptr, "p0");
    check(work.has_value() && plan.has_value(), "analysis");
    benchmark::DoNotOptimize(plan->confirmation);
    state.counters["exclusive"] = static_cast<double>(plan->exclusive_asset_count);
    state.counters["shared"] = static_cast<double>(plan->preserved_shared_count);
  }
}
// The fixed iteration count keeps the library from being measured over more passes than needed,
// and the argument is the library size, not the project size.
BENCHMARK(BM_ProjectDeleteImpact)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
