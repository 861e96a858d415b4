// What every start of the program pays for generation jobs, and the job store's own steps.
//
// BM_RecoveryStart/<jobs>: the start-up recovery over <jobs> finished project jobs (spread over
// 20 projects of 5 threads, three outputs each) in a library of 100,000 generation records; the
// first start draws every canvas card (reported as first_start_s), the timed ones confirm them.
// max_lock_wait_ms is the longest a second thread waited for the database meanwhile.
// BM_PerJobOutputStatement/<jobs>: the same outputs found the old way, one statement per job,
// for 100 of the jobs (scale by jobs/100 for all).
// BM_TurnAssetsOnePass/<jobs>: the single pass that replaces them, for all jobs.
// BM_ListRecoverableTasks: the longest single hold of the database lock in a start.
// BM_UpsertJob and BM_ListActiveTasks: one job written, and the unfinished rows read, in a queue
// of 10,000 rows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "bench/support/dispatch_library.h"
#include "core/generation/recovery.h"
#include "core/generation/task_store.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "generation/provider_table.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using core::generation::GenJob;
using nlohmann::json;

// Times the start-up recovery of generation jobs and single steps of the job store, against
// libraries kept for the whole run, one for each job count asked for. Building a library fills the
// tables in bulk, writes the jobs through the store and runs one recovery, so the benchmarks meet
// jobs already recovered once. A host and peers that do nothing stand in for the surroundings, and
// recovery runs on the library's own runtime while the caller blocks. Benchmarks asking for the
// same count share its rows, so what one leaves behind the next one sees.
constexpr int kRecords = 100000;
constexpr int kOutputs = 3;

// Discards what recovery reports, so event delivery and naming add next to nothing to the times.
class QuietHost : public core::generation::GenerationHost {
 public:
  void emit_event(std::string_view, const json&) override {}
  void name_generated_asset(const std::string&) override {}
  boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string) override { co_return; }
};

class NoPeers : public core::generation::RecoveryPeers {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string, std::string) override {
    // An empty optional is an answer of no such job, not an error.
    co_return std::nullopt;
  }
  boost::asio::awaitable<void> run_cloud_job(GenJob, std::string) override { co_return; }
  boost::asio::awaitable<void> resume_jimeng_job(GenJob, std::string) override { co_return; }
};

// Ends the process rather than let a benchmark time a half-built library; unlike assert it also
// works in builds with NDEBUG.
void must(bool ok) {
  if (!ok) std::abort();
}

// The job_id and turn_key here are the two fields the per-job statement below extracts, so they
// must equal the id and turn_key made by job_of.
std::string meta(const std::string& job, const std::string& turn) {
  return json{{"applied_prompt", nullptr},
              {"codex_thread", nullptr},
              {"conversation_id", nullptr},
              {"dimension_sources", nullptr},
              {"job_id", job},
              {"media", "image"},
              {"media_type", "image"},
              {"prompt", "海边的猫，暖色调"},
              {"prompt_raw", nullptr},
              {"provider", "codex"},
              {"ratio", "1:1"},
              {"reference_node_ids", json::array()},
              {"references", json::array()},
              {"session_id", "S-" + job},
              {"submit_id", nullptr},
              {"thread_id", nullptr},
              {"turn_key", turn},
              {"video_options", nullptr},
              {"visual_profile", nullptr},
              {"visual_profile_capsule", nullptr}}
      .dump();
}

GenJob job_of(int i) {
  GenJob j;
  j.id = fmt::format("job-{:05}", i);
  j.provider = "codex";
  j.status = "done";
  j.prompt = "海边的猫，暖色调";
  j.turns = json::array();
  j.created_at = 1700000000 + i;
  j.started_at = j.created_at;
  j.finished_at = j.created_at + 30;
  j.project_id = fmt::format("P{:02}", i % 20);
  // Dividing by 20 first makes the thread vary within a project. With i % 5 each project would
  // stay on one thread, as 5 divides 20. Job 27 goes to P07 and T07-1, job 47 to P07 and T07-2.
  j.thread_id = fmt::format("T{:02}-{}", i % 20, (i / 20) % 5);
  j.turn_key = "K-" + j.id;
  return j;
}

// Projects, threads, the jobs' rows, and 100,000 generation records with their assets: the
// jobs' outputs first, the rest for sessions no longer in the queue.
void fill(db::Database& db, int jobs) {
  auto conn = db.lock();
  // The inserts below go through conn, and as the transaction is open on that same connection they
  // belong to it and are committed together.
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  for (int p = 0; p < 20; ++p) {
    const std::string pid = fmt::format("P{:02}", p);
    must(conn.execute("INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at,"
                      "updated_at,last_opened_at) VALUES (?1,?1,'/w/'||?1,'k-'||?1,'user',1,1,1)",
                      pid)
             .has_value());
    must(conn.execute("INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) "
                      "VALUES (?1,'{\"schema_version\":1}',1,1)",
                      pid)
             .has_value());
    for (int t = 0; t < 5; ++t) {
      must(conn.execute("INSERT INTO creative_threads (id,project_id,title,origin,created_at,"
                        "updated_at) VALUES (?1,?2,'t','direct',1,1)",
                        fmt::format("T{:02}-{}", p, t), pid)
               .has_value());
    }
  }
  for (int r = 0; r < kRecords; ++r) {
    // Each job owns three consecutive records: job 10 has r = 30 to 32, so assets a000030 to
    // a000032. With 1,000 jobs the first 3,000 records are outputs and the other 97,000 belong to
    // no queued job. jobs * kOutputs must stay within kRecords, or the last jobs lack outputs.
    const bool output = r < jobs * kOutputs;
    const std::string job =
        output ? fmt::format("job-{:05}", r / kOutputs) : fmt::format("old-{}", r);
    const std::string asset = fmt::format("a{:06}", r);
    must(conn.execute("INSERT INTO assets (id,name,store_path,width,height,created_at) VALUES "
                      "(?1,?1,'/lib/images/'||?1||'.png',1024,1024,1)",
                      asset)
             .has_value());
    must(conn.execute("INSERT INTO analyses (id,asset_id,kind,payload,provider,created_at) VALUES "
                      "(?1,?2,'generation_meta',?3,'codex',?4)",
                      fmt::format("m{:06}", r), asset, meta(job, "K-" + job), 1700000000 + r)
             .has_value());
  }
  must(tx.commit().has_value());
}

struct Library {
  fs::path root;
  db::SharedDatabase db;
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>(2, 4);
  // Declared after the runtime, as it holds a bare pointer to it: members are destroyed in reverse
  // order, so the context goes first.
  core::generation::GenerationContext ctx;
  double first_start_s = 0;
  // The scratch library is 100 MB or more: leave nothing behind in the temporary folder.
  ~Library() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void run_recovery(Library& lib) {
  // Captured by reference from this stack frame, which the wait below holds open until recovery is
  // over. The function thus returns only after a full recovery, which the timings rely on.
  std::promise<void> done;
  lib.runtime->spawn([&]() -> boost::asio::awaitable<void> {
    co_await core::generation::recover_generation_jobs(lib.ctx, std::make_shared<NoPeers>());
    done.set_value();
  });
  done.get_future().wait();
}

Library& library(int jobs) {
  // Entries live until the program ends, and a reference handed out stays valid while libraries
  // for other counts are added.
  static std::map<int, std::unique_ptr<Library>> libraries;
  auto& slot = libraries[jobs];
  if (slot) return *slot;
  spdlog::set_level(spdlog::level::err);
  slot = std::make_unique<Library>();
  Library& lib = *slot;
  lib.root = bench::make_scratch_dir("qv-bench-recovery-");
  lib.db = db::new_shared_database(db::open_database(lib.root / "library.db").value());
  must(db::migrate_database(*lib.db).has_value());
  must(db::install_speed_support(*lib.db).has_value());
  fill(*lib.db, jobs);
  // The jobs go in after fill has returned and let go of its lock, since the store is handed the
  // database, not the open connection.
  for (int i = 0; i < jobs; ++i)
    must(core::generation::upsert_generation_job(*lib.db, job_of(i)).has_value());
  lib.ctx.db = lib.db;
  lib.ctx.paths = std::make_shared<core::assets::LibraryPaths>(
      core::assets::create_library_paths(lib.root).value());
  lib.ctx.host = std::make_shared<QuietHost>();
  lib.ctx.runtime = lib.runtime.get();
  lib.ctx.providers =
      std::make_shared<const qv::core::ProviderTable>(qv::generation::provider_table());
  const auto t0 = std::chrono::steady_clock::now();
  run_recovery(lib);
  lib.first_start_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return lib;
}

void BM_RecoveryStart(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::atomic<long long> max_wait_us{0};
  // Takes and frees the lock about every 2 ms, timing how long it waited. It samples: a hold
  // falling between two tries goes unseen, so the maximum can be lower than the longest hold.
  std::thread prober([&] {
    while (!stop) {
      const auto t0 = std::chrono::steady_clock::now();
      { auto conn = lib.db->lock(); }
      const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count();
      // Compare then store is enough, as this thread is the only writer; the benchmark reads the
      // value after the join.
      if (us > max_wait_us) max_wait_us = us;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (auto _ : state) run_recovery(lib);
  stop = true;
  prober.join();
  state.counters["first_start_s"] = lib.first_start_s;
  state.counters["max_lock_wait_ms"] = static_cast<double>(max_wait_us) / 1000.0;
  state.counters["canvas_nodes"] = static_cast<double>(
      lib.db->lock().query_value<std::int64_t>("SELECT COUNT(*) FROM canvas_nodes").value());
}
BENCHMARK(BM_RecoveryStart)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PerJobOutputStatement(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      // Strides evenly over the queue: with 1,000 jobs the step is 10, giving jobs 0, 10 and so on
      // up to 990. Fewer than 100 jobs would make the step 0 and ask for job 0 each time.
      const GenJob j = job_of(i * (static_cast<int>(state.range(0)) / 100));
      auto conn = lib.db->lock();
      auto ids = conn.query_all(
          "SELECT DISTINCT asset_id FROM analyses\n"
          "             WHERE kind='generation_meta'\n"
          "               AND json_extract(payload,'$.job_id')=?1\n"
          "               AND json_extract(payload,'$.turn_key')=?2\n"
          "             ORDER BY COALESCE(created_at,0),id",
          [](const db::Statement& s) { return s.get_text(0); }, j.id, *j.turn_key);
      benchmark::DoNotOptimize(ids);
    }
  }
}
BENCHMARK(BM_PerJobOutputStatement)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TurnAssetsOnePass(benchmark::State& state) {
  Library& lib = library(static_cast<int>(state.range(0)));
  // Built ahead of the loop, so the time covers the pass and not the making of the keys.
  std::vector<core::generation::TurnKey> wanted;
  for (int i = 0; i < state.range(0); ++i) {
    const GenJob j = job_of(i);
    wanted.emplace_back(j.id, *j.turn_key);
  }
  for (auto _ : state) {
    auto map = core::generation::turn_assets_map(*lib.db, wanted);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_TurnAssetsOnePass)->Arg(10000)->Unit(benchmark::kMillisecond);

// The longest single hold of the database lock in a start: the project jobs read whole.
void BM_ListRecoverableTasks(benchmark::State& state) {
  Library& lib = library(10000);
  for (auto _ : state) {
    auto rows = core::generation::list_recoverable_generation_tasks(*lib.db);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListRecoverableTasks)->Unit(benchmark::kMillisecond);

void BM_UpsertJob(benchmark::State& state) {
  Library& lib = library(10000);
  GenJob j = job_of(5000);
  for (auto _ : state) {
    // Flips the status so that each write differs from the one before. An odd number of rounds
    // leaves the job running; the update that ends BM_ListActiveTasks sets it back.
    j.status = j.status == "done" ? "running" : "done";
    must(core::generation::upsert_generation_job(*lib.db, j).has_value());
  }
}
BENCHMARK(BM_UpsertJob)->Unit(benchmark::kMicrosecond);

void BM_ListActiveTasks(benchmark::State& state) {
  Library& lib = library(10000);
  {
    // Marks about one row in ten running, roughly 1,000 of 10,000. The block frees the lock before
    // the loop hands the database to the store.
    auto conn = lib.db->lock();
    must(conn.execute("UPDATE task_queue SET status='running' WHERE rowid % 10 = 0").has_value());
  }
  for (auto _ : state) {
    auto rows = core::generation::list_active_tasks(*lib.db);
    benchmark::DoNotOptimize(rows);
    auto list = core::generation::collect_active_generation_jobs(rows.value());
    benchmark::DoNotOptimize(list);
  }
  // Returns the shared queue to finished, so a further run on this library does not start from
  // these running rows.
  auto conn = lib.db->lock();
  must(conn.execute("UPDATE task_queue SET status='done'").has_value());
}
BENCHMARK(BM_ListActiveTasks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
