// Cloud Agent runs: a refresh of a 1 MiB run against the loopback fake backend (and the merge
// and compare-and-set write alone, which is what holds the database lock), the run list over
// 100 such runs with valid checkpoints and with 100 projection repairs, the pure readers over
// 1,000 artifacts, and a 20 MiB artifact over loopback HTTPS, fetched and then served from the
// cache.
#include <benchmark/benchmark.h>

#include <future>
#include <random>

#include "bench/support/await.h"
#include "bench/support/peak_rss.h"
#include "cloud/agent_run/agent_run_client.h"
#include "common/agent_run_rows.h"
#include "common/digest.h"
#include "common/scratch_dir.h"
#include "common/test_library.h"
#include "core/agent_runs/artifact_download.h"
#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/display_state.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/run_queries.h"
#include "core/agent_runs/run_store.h"
#include "core/canvas/agent_launch.h"
#include "fakes/cloud_backend/agent_run_route.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "platform/allocator.h"
#include "support/runtime.h"

namespace {

namespace ar = qv::core::agent_runs;
using nlohmann::json;

using qv::bench::await;

// As the program does at start-up: large blocks stay on the heap between calls.
const bool kAllocatorTuned = (qv::platform::tune_allocator_for_pictures(), true);

// A `get` reply of about 1 MiB: 500 events and 200 artifacts, all downloaded and accepted.
json big_run(int artifacts = 200, int events = 500, const std::string& prefix = "art-") {
  qv::test::AgentRunObject o("succeeded");
  o.feedback("accept");
  for (int i = 0; i < artifacts; ++i) {
    o.artifact({.id = prefix + std::to_string(i),
                .role = i % 4 ? "stage_result" : "final_result",
                .sha256 = std::string(64, static_cast<char>('a' + i % 6)),
                .bytes = 1000 + i,
                .downloaded = true});
  }
  json value = o.json();
  for (int i = 0; i < events; ++i) {
    value["events"].push_back(
        {{"type", "step.progress"},
         {"seq", i},
         {"step", "render"},
         {"display_payload",
          {{"summary", std::string(1500, 'x')}, {"message", "step " + std::to_string(i)}}}});
  }
  return value;
}

void BM_RefreshOneMiBRun(benchmark::State& state) {
  qv::test::TestLibrary lib;
  qv::test::ScratchDir dir;
  qv::test::CloudAccount account(dir / "cloud");
  auto cloud = qv::cloud::make_agent_run_function(account.auth());
  qv::Runtime rt(2, 2);
  const std::string reply = big_run().dump();
  qv::test::insert_run(lib, {.status = "running",
                             .project_id = std::nullopt,
                             .thread_id = std::nullopt,
                             .launch_id = std::nullopt});
  for (auto _ : state) {
    state.PauseTiming();
    account.backend().script(qv::test::agent_run_path(), {{.status = 200, .body = reply}});
    lib.exec("UPDATE cloud_agent_runs SET status='running'");
    state.ResumeTiming();
    auto r = await(rt, ar::refresh_cloud_agent_run(lib.db(), *cloud, "r1"));
    if (!r) {
      state.SkipWithError(qv::format_app_error(r.error()).c_str());
      break;
    }
  }
  state.counters["snapshot_KiB"] = double(reply.size()) / 1024.0;
}
// One account per process: the keyring connection is the process's, so the function runs once.
BENCHMARK(BM_RefreshOneMiBRun)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// The part of a refresh that holds the lock: the conditional write of the merged run.
void BM_MergeAndWriteOneMiBRun(benchmark::State& state) {
  qv::test::TestLibrary lib;
  qv::test::insert_run(lib, {.status = "running",
                             .snapshot_json = big_run().dump(),
                             .project_id = std::nullopt,
                             .thread_id = std::nullopt,
                             .launch_id = std::nullopt});
  const auto stored = qv::test::load_run(lib, "r1");
  auto incoming = stored;
  incoming.snapshot = big_run();
  incoming.snapshot["run"]["progress"] = 1;
  double merge_s = 0, lock_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto merged = ar::merge_agent_ingest_checkpoint(stored, incoming);
    const std::string text = ar::serialize_snapshot(merged->snapshot);
    auto t1 = std::chrono::steady_clock::now();
    {
      auto conn = lib.db().lock();
      auto tx = conn.transaction(qv::db::TxMode::Immediate);
      (void)ar::store_cloud_agent_snapshot(conn, *merged);
      (void)ar::load_cloud_agent_run(conn, "r1");
      (void)tx->commit();
    }
    auto t2 = std::chrono::steady_clock::now();
    merge_s += std::chrono::duration<double>(t1 - t0).count();
    lock_s += std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(text);
  }
  state.counters["merge_ms"] = merge_s * 1000 / double(state.iterations());
  state.counters["lock_hold_ms"] = lock_s * 1000 / double(state.iterations());
}
BENCHMARK(BM_MergeAndWriteOneMiBRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 accepted, placed runs with 500 events each (a first listing, untimed, writes their ingest
// checkpoints; the timed ones find them valid); arg 1 removes every prompt card before each
// listing, so that each run's projection is repaired from its launch checkpoint.
void BM_ListHundredRuns(benchmark::State& state) {
  qv::test::TestLibrary lib;
  lib.add_project("p1");
  lib.add_thread("p1", "t1");
  lib.add_asset_row({.id = "fin"});
  const bool repairs = state.range(0) == 1;
  for (int i = 0; i < 100; ++i) {
    const std::string id = "r" + std::to_string(i);
    qv::core::canvas::ProjectAgentLaunchInput in;
    in.project_id = "p1";
    in.thread_id = "t1";
    in.launch_id = "L" + std::to_string(i);
    in.prompt = "poster";
    in.provider = "cloud";
    (void)qv::core::canvas::create_agent_launch_nodes(lib.db(), in);
    json snapshot = big_run(20, 500, id + "-art-");
    (void)ar::write_project_agent_launch(snapshot, in);
    // Repaired runs keep their launch and have no final picture to place; the others are off
    // the prompt cards' way (no launch id) and accepted with a final asset.
    qv::test::insert_run(
        lib, {.run_id = id,
              .status = "succeeded",
              .snapshot_json = snapshot.dump(),
              .launch_id = repairs ? std::optional(in.launch_id) : std::nullopt,
              .final_asset_id = repairs ? std::nullopt : std::optional<std::string>("fin")});
    auto run = qv::test::load_run(lib, id);
    for (const auto& v : ar::read_run_display_state(run)) {
      const std::string asset = id + "-" + v.artifact_id;
      lib.add_asset_row({.id = asset});
      lib.add_member("p1", asset);
      lib.exec(
          "INSERT INTO canvas_nodes (id,project_id,thread_id,kind,asset_id,role,payload_json,x,y,"
          "width,height,z_index,position_locked,created_at,updated_at) VALUES ('n-" +
          asset + "','p1','t1','asset','" + asset +
          "','final','{\"schema_version\":1}',0,0,10,10,1,0,1,1);"
          "INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,"
          "created_at) VALUES ('" +
          id + "','" + v.artifact_id + "','" + asset + "','n-" + asset + "',1);");
    }
  }
  // The first listing writes the ingest checkpoints; the figure is of the listings after it.
  if (auto first = ar::list_cloud_agent_runs(lib.db(), 100)) {
    ar::recover_listed_agent_runs(lib.db(), *first);
  }
  for (auto _ : state) {
    if (repairs) {
      state.PauseTiming();
      lib.exec("DELETE FROM canvas_nodes WHERE kind='prompt'");
      state.ResumeTiming();
    }
    // What `cloud_agent_list` does, up to the reply's text.
    auto text = ar::list_cloud_agent_runs_text(lib.db(), 100);
    if (!text || text->size() < (70u << 20)) std::abort();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ListHundredRuns)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->UseRealTime();

// 1,000 stored runs of about 34 KiB each (the size the list sends at scale), none of them on a
// canvas: the listing `cloud_agent_list` makes, up to the reply's text, beside the plain select
// of the same 100 rows with SQLite in the same run (arg 1).
void BM_ListOfThousandRuns(benchmark::State& state) {
  qv::test::TestLibrary lib;
  const std::string snapshot = big_run(4, 20).dump();
  for (int i = 0; i < 1000; ++i) {
    qv::test::insert_run(lib, {.run_id = "r" + std::to_string(i),
                               .status = "succeeded",
                               .snapshot_json = snapshot,
                               .project_id = std::nullopt,
                               .thread_id = std::nullopt,
                               .launch_id = std::nullopt});
  }
  lib.exec("UPDATE cloud_agent_runs SET created_at = rowid % 700");
  const bool plain = state.range(0) == 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (plain) {
      auto conn = lib.db().lock();
      auto rows = conn.query_all(
          "SELECT run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
          "project_id, snapshot_json, feedback_action, final_asset_id, created_at, updated_at, "
          "thread_id, creative_launch_id FROM cloud_agent_runs ORDER BY created_at DESC, rowid "
          "DESC LIMIT 100",
          [](const qv::db::Statement& s) { return s.get_text(7).size(); });
      if (!rows || rows->size() != 100) std::abort();
      bytes = 0;
      for (auto n : *rows) bytes += n;
      continue;
    }
    auto text = ar::list_cloud_agent_runs_text(lib.db(), 100);
    if (!text) std::abort();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_KiB"] = double(bytes) / 1024.0;
}
BENCHMARK(BM_ListOfThousandRuns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadersOverThousandArtifacts(benchmark::State& state) {
  ar::CloudAgentRunRecord run;
  run.run_id = "r1";
  run.status = "succeeded";
  run.feedback_action = "accept";
  run.final_asset_id = "fin";
  run.snapshot = big_run(1000, 0);
  const auto fingerprint = ar::compute_agent_ingest_fingerprint(run);
  const json checkpoint = {{"schemaVersion", 1}, {"fingerprint", *fingerprint}, {"completedAt", 1}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ar::read_run_display_state(run));
    benchmark::DoNotOptimize(ar::compute_agent_ingest_fingerprint(run));
    benchmark::DoNotOptimize(ar::read_agent_ingest_checkpoint(run, checkpoint));
  }
}
BENCHMARK(BM_ReadersOverThousandArtifacts)->Unit(benchmark::kMillisecond);

// Arg 0: fetched over loopback HTTPS each time (the cache removed); arg 1: served from the cache.
void BM_Artifact20MiB(benchmark::State& state) {
  qv::test::ScratchDir dir;
  qv::test::CloudAccount account(dir / "cloud");
  qv::test::AgentArtifactHost host(account.ca_file(), account.key_file());
  auto cloud = qv::cloud::make_agent_run_function(account.auth());
  qv::Runtime rt(2, 2);
  // A PNG signature followed by noise: the size check has no pixel size to compare.
  std::string body(20u << 20, '\0');
  std::mt19937_64 rng(3);
  for (auto& c : body) c = static_cast<char>(rng());
  body.replace(0, 8, "\x89PNG\r\n\x1a\n");
  const std::string url = host.serve("/big", body);
  ar::CloudAgentRunRecord run;
  run.run_id = "r1";
  run.conversation_id = "c1";
  run.skill_id = "quorvelle-unified-agent";
  run.snapshot = {{"artifacts",
                   {{{"id", "big"},
                     {"role", "final_result"},
                     {"mime", "image/png"},
                     {"bytes", body.size()},
                     {"sha256", qv::test::sha256_hex(body)}}}}};
  const bool cached = state.range(0) == 1;
  const long before = qv::bench::peak_rss_kib();
  for (auto _ : state) {
    state.PauseTiming();
    if (!cached) std::filesystem::remove_all(dir / "lib");
    account.backend().script(qv::test::agent_run_path(),
                             {qv::test::agent_reply(json{{"url", url}})});
    state.ResumeTiming();
    auto got = await(rt, ar::download_agent_artifact(dir / "lib", *cloud, run, "big"));
    if (!got) {
      state.SkipWithError(qv::format_app_error(got.error()).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["peak_rss_rise_MiB"] = double(qv::bench::peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_Artifact20MiB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
