// What the generation panel waits for when it opens: `list_gen_jobs` through the dispatcher, as
// the page calls it, over a queue of 10,000 generation rows.
//
// BM_ListGenJobs/<active>: <active> of the 10,000 rows still queued or running (the rest done);
// the reply lists every active job. reply_kb is the size of the JSON text the page receives.
// BM_ListActiveTasks, BM_CollectActiveJobs, BM_WriteJobList: the command's three stages over all
// 10,000 rows active (row read, entries from the payloads, reply text). The *ViaTree variants
// do the same two later stages through a tree of JSON values, the way the command did before,
// as the baseline.
#include <benchmark/benchmark.h>

#include "bench/support/dispatch_library.h"
#include "core/generation/task_store.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using core::generation::GenJob;

constexpr int kRows = 10000;

void must(bool ok) {
  if (!ok) std::abort();
}

// A project job (20 projects of 5 threads) with references, as the generation command writes it.
GenJob job(int i) {
  GenJob j;
  j.id = "job-" + std::to_string(i);
  j.provider = i % 3 == 0 ? "jimeng" : "codex";
  j.status = "done";
  j.prompt = "海边的猫，暖色调，第 " + std::to_string(i) + " 张";
  j.references = {"/lib/images/ref-a.png", "/lib/images/ref-b.png"};
  j.reference_node_ids = {"node-a", std::nullopt};
  j.session_id = "S-" + std::to_string(i / 4);
  j.project_id = "P" + std::to_string(i % 20);
  j.thread_id = "T" + std::to_string(i % 20) + "-" + std::to_string(i % 5);
  j.turn_key = "turn-" + std::to_string(i);
  j.ratio = "1:1";
  j.created_at = 1'700'000'000 + i;
  j.started_at = j.created_at;
  return j;
}

bench::DispatchLibrary& library() {
  static bench::DispatchLibrary lib = [] {
    const fs::path root = bench::make_scratch_dir("qv-bench-genjobs-");
    return bench::open_dispatch_library(root, nullptr, [](db::Database& db) {
      {
        auto conn = db.lock();
        for (int p = 0; p < 20; ++p) {
          const std::string pid = "P" + std::to_string(p);
          must(conn.execute("INSERT INTO projects (id,name,workspace_path,workspace_key,kind,"
                            "created_at,updated_at,last_opened_at) VALUES (?1,?1,'/w/'||?1,"
                            "'k-'||?1,'user',1,1,1)",
                            pid)
                   .has_value());
          for (int t = 0; t < 5; ++t) {
            must(conn.execute("INSERT INTO creative_threads (id,project_id,title,origin,"
                              "created_at,updated_at) VALUES (?1,?2,'t','direct',1,1)",
                              "T" + std::to_string(p) + "-" + std::to_string(t), pid)
                     .has_value());
          }
        }
      }
      for (int i = 0; i < kRows; ++i) {
        must(core::generation::upsert_generation_job(db, job(i)).has_value());
      }
    });
  }();
  return lib;
}

void BM_ListGenJobs(benchmark::State& state) {
  auto& lib = library();
  const auto active = state.range(0);
  {
    auto conn = lib.db->lock();
    must(conn.execute("UPDATE task_queue SET status='done'").has_value());
    must(conn.execute("UPDATE task_queue SET status='running' WHERE rowid <= ?1", active)
             .has_value());
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [ok, text] = bench::call(*lib.dispatcher, "list_gen_jobs", nlohmann::json::object());
    must(ok);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_ListGenJobs)->Arg(10)->Arg(1000)->Arg(kRows)->Unit(benchmark::kMillisecond);

// The three stages of the command on its own thread, with every row active: the read of the
// rows, the entries made of them, and the reply's text.
void all_active(bench::DispatchLibrary& lib) {
  auto conn = lib.db->lock();
  must(conn.execute("UPDATE task_queue SET status='running'").has_value());
}

void BM_ListActiveTasks(benchmark::State& state) {
  auto& lib = library();
  all_active(lib);
  for (auto _ : state) {
    auto rows = core::generation::list_active_tasks(*lib.db);
    must(rows && rows->size() == kRows);
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListActiveTasks)->Unit(benchmark::kMillisecond);

void BM_CollectActiveJobs(benchmark::State& state) {
  auto& lib = library();
  all_active(lib);
  const auto rows = core::generation::list_active_tasks(*lib.db).value();
  for (auto _ : state) {
    auto entries = core::generation::collect_active_generation_jobs(rows);
    must(entries.size() == kRows);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_CollectActiveJobs)->Unit(benchmark::kMillisecond);

void BM_WriteJobList(benchmark::State& state) {
  auto& lib = library();
  all_active(lib);
  const auto entries = core::generation::collect_active_generation_jobs(
      core::generation::list_active_tasks(*lib.db).value());
  for (auto _ : state) {
    auto text = core::generation::gen_job_list_json(entries);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteJobList)->Unit(benchmark::kMillisecond);

void BM_CollectActiveJobsViaTree(benchmark::State& state) {
  auto& lib = library();
  all_active(lib);
  const auto rows = core::generation::list_active_tasks(*lib.db).value();
  for (auto _ : state) {
    std::vector<GenJob> jobs;
    jobs.reserve(rows.size());
    for (const auto& row : rows) {
      auto job = json::read_json_text<GenJob>(row.payload);
      must(job.has_value());
      jobs.push_back(std::move(*job));
    }
    benchmark::DoNotOptimize(jobs);
  }
}
BENCHMARK(BM_CollectActiveJobsViaTree)->Unit(benchmark::kMillisecond);

void BM_WriteJobListViaTree(benchmark::State& state) {
  auto& lib = library();
  all_active(lib);
  const auto entries = core::generation::collect_active_generation_jobs(
      core::generation::list_active_tasks(*lib.db).value());
  for (auto _ : state) {
    auto text = json::write_json_text(entries);
    must(text.has_value());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteJobListViaTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
