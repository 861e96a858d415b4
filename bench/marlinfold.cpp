// What a user of the back-fill tool waits for, on a library of 50,000 assets with 5,000
// generation conversations (20,000 generation records, 5,000 jobs) and 500 agent runs: the
// preview, the first back-fill run (sources per second), a repeat run that finds everything
// done, the prompt turns of one conversation of 10,000 records, and the verified copy of a
// large library with and without the pauses between its steps. Apart from that library: a first
// run over 1,000 to 5,000 conversations that each build on another's picture.
//
// MARLINFOLD_BENCH_COPY_MIB sets the size of the copied library (default 256);
// MARLINFOLD_BENCH_CONVERSATIONS the number of conversations (default 5,000; runs are a tenth).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/marlinfold/sources.h"
#include "core/marlinfold/tool.h"
#include "db/database.h"
#include "db/migrations.h"

namespace {
namespace fs = std::filesystem;
using namespace qv;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir = pattern;
    fs::create_directories(dir / "marlinfold-copy-bench");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path copy_folder() const { return dir / "marlinfold-copy-bench"; }
};

int conversation_count() {
  const char* env = std::getenv("MARLINFOLD_BENCH_CONVERSATIONS");
  return env ? std::atoi(env) : 5000;
}

// The library of the header, at dir/library.db.
fs::path build_history_library(const fs::path& dir) {
  const int conversations = conversation_count();
  const fs::path path = dir / "library.db";
  auto db = db::open_database(path);
  check(db.has_value(), "open");
  check(db::migrate_database(*db).has_value(), "migrate");
  auto conn = db->lock();
  auto tx = conn.transaction();
  check(tx.has_value(), "begin");
  auto ok = [&](auto r, const char* what) { check(r.has_value(), what); };
  for (int p = 0; p < 20; ++p) {
    ok(conn.execute("INSERT INTO projects (id,name,workspace_path,workspace_key,created_at) "
                    "VALUES (?1,?1,?1,?1,1)",
                    "p" + std::to_string(p)),
       "project");
  }
  for (int a = 0; a < 10 * conversations; ++a) {
    const std::string id = "a" + std::to_string(a);
    ok(conn.execute("INSERT INTO assets (id,name,store_path,width,height,created_at) VALUES "
                    "(?1,?1,?2,640,480,?3)",
                    id, "/lib/images/" + id + ".png", 1700000000 + a),
       "asset");
  }
  for (int c = 0; c < conversations; ++c) {
    const std::string conv = "conv-" + std::to_string(c);
    const std::string project = c % 2 ? ",\"project_id\":\"p" + std::to_string(c % 20) + "\"" : "";
    for (int t = 0; t < 4; ++t) {
      const int asset = c * 4 + t;
      const std::string refs =
          t > 0 ? ",\"references\":[\"/lib/images/a" + std::to_string(asset - 1) + ".png\"]" : "";
      ok(conn.execute("INSERT INTO analyses (id,asset_id,kind,payload,created_at) VALUES "
                      "(?1,?2,'generation_meta',?3,?4)",
                      "an-" + std::to_string(asset), "a" + std::to_string(asset),
                      "{\"conversation_id\":\"" + conv + "\",\"turn_key\":\"k" + std::to_string(t) +
                          "\",\"job_id\":\"job-" + std::to_string(c) +
                          "\",\"prompt\":\"a picture of " + std::to_string(c) + "\"" + refs +
                          project + "}",
                      1700000000 + asset),
         "analysis");
    }
    ok(conn.execute("INSERT INTO task_queue (id,kind,payload,status,created_at) VALUES "
                    "(?1,'generation',?2,'done',?3)",
                    "job-" + std::to_string(c),
                    "{\"id\":\"job-" + std::to_string(c) + "\",\"conversation_id\":\"" + conv +
                        "\",\"prompt\":\"a picture\"}",
                    1700000000 + c),
       "job");
  }
  for (int r = 0; r < conversations / 10; ++r) {
    ok(conn.execute(
           "INSERT INTO cloud_agent_runs (run_id,conversation_id,skill_id,status,intent_prompt,"
           "reference_asset_ids,project_id,snapshot_json,final_asset_id,created_at,updated_at) "
           "VALUES (?1,'c','s','completed','make it so',?2,NULL,?3,?4,?5,?5)",
           "run-" + std::to_string(r), "[\"a" + std::to_string(8 * conversations + r) + "\"]",
           "{\"artifacts\":[{\"id\":\"art-" + std::to_string(r) + "\"}]}",
           "a" + std::to_string(9 * conversations + r), 1700000000 + r),
       "run");
  }
  check(tx->commit().has_value(), "commit");
  return path;
}

struct Shared {
  Scratch scratch;
  fs::path library;
  Shared() : library(build_history_library(scratch.dir)) {}
};
Shared& shared() {
  static Shared s;
  return s;
}

void BM_Preview(benchmark::State& state) {
  const fs::path lib = shared().library;
  for (auto _ : state) {
    auto r = core::marlinfold::preview_library(lib.string());
    check(r.has_value(), "preview");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond)->Iterations(3);

// The first run draws every source; the repeat finds them all done.
void BM_RunCopy(benchmark::State& state) {
  const fs::path copy = shared().scratch.copy_folder() / "run.db";
  fs::remove(copy);
  fs::copy_file(shared().library, copy);
  const auto first_start = std::chrono::steady_clock::now();
  auto first = core::marlinfold::run_copy(copy.string());
  const double first_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count();
  check(first.has_value(), "first run");
  for (auto _ : state) {
    auto again = core::marlinfold::run_copy(copy.string());
    check(again.has_value(), "repeat run");
  }
  state.counters["first_run_s"] = first_seconds;
  state.counters["first_run_sources_per_s"] = 1.1 * conversation_count() / first_seconds;
}
BENCHMARK(BM_RunCopy)->Unit(benchmark::kMillisecond)->Iterations(1);

// Conversations of one turn each, each turn referencing the picture another one made, so that
// the plan merges them all into one thread; argument 1 says which. 0: the next conversation's,
// not yet drawn, so each turn gets a reference card of its own; 1: the previous
// conversation's, so the turn's input edge leaves the output card drawn just before.
fs::path build_chained_library(const fs::path& dir, int sources, bool previous) {
  const fs::path path =
      dir / ("chained-" + std::to_string(sources) + (previous ? "-prev" : "-next") + ".db");
  auto db = db::open_database(path);
  check(db.has_value(), "open chained");
  check(db::migrate_database(*db).has_value(), "migrate chained");
  auto conn = db->lock();
  auto tx = conn.transaction();
  check(tx.has_value(), "begin");
  auto ok = [&](auto r, const char* what) { check(r.has_value(), what); };
  for (int a = 0; a <= sources; ++a) {
    const std::string id = "a" + std::to_string(a);
    ok(conn.execute("INSERT INTO assets (id,name,store_path,width,height,created_at) VALUES "
                    "(?1,?1,?2,640,480,?3)",
                    id, "/lib/images/" + id + ".png", 1700000000 + a),
       "asset");
  }
  for (int c = 0; c < sources; ++c) {
    const std::string conv = "conv-" + std::to_string(c);
    const int referenced = previous ? c - 1 : c + 1;
    const std::string refs = referenced < 0 ? ""
                                            : ",\"references\":[\"/lib/images/a" +
                                                  std::to_string(referenced) + ".png\"]";
    ok(conn.execute("INSERT INTO analyses (id,asset_id,kind,payload,created_at) VALUES "
                    "(?1,?2,'generation_meta',?3,?4)",
                    "an-" + std::to_string(c), "a" + std::to_string(c),
                    "{\"conversation_id\":\"" + conv + "\",\"turn_key\":\"k0\",\"job_id\":\"job-" +
                        std::to_string(c) + "\",\"prompt\":\"a picture of " + std::to_string(c) +
                        "\"" + refs + "}",
                    1700000000 + c),
       "analysis");
  }
  check(tx->commit().has_value(), "commit");
  return path;
}

// The first run over chained sources: the cost of a source must not grow with those drawn
// before it.
void BM_RunCopyChained(benchmark::State& state) {
  const int sources = static_cast<int>(state.range(0));
  static Scratch scratch;
  const fs::path library = build_chained_library(scratch.dir, sources, state.range(1) != 0);
  const fs::path copy = scratch.copy_folder() / "chained.db";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(copy);
    fs::copy_file(library, copy);
    state.ResumeTiming();
    auto run = core::marlinfold::run_copy(copy.string());
    check(run.has_value(), "chained run");
  }
  fs::remove(copy);
  fs::remove(library);
  state.counters["sources_per_s"] =
      benchmark::Counter(static_cast<double>(sources) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunCopyChained)
    ->ArgsProduct({{1000, 2000, 5000}, {0, 1}})
    ->Args({20000, 0})
    ->Args({20000, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_PromptTurns(benchmark::State& state) {
  core::marlinfold::GenerationSource source;
  source.id = "conv";
  for (int i = 0; i < 10000; ++i) {
    source.records.push_back({"an-" + std::to_string(i), "a" + std::to_string(i),
                              nlohmann::json{{"turn_key", "turn-" + std::to_string(i)},
                                             {"prompt", "p"},
                                             {"references", {"/lib/x.png"}}},
                              i});
  }
  for (auto _ : state) {
    auto turns = core::marlinfold::build_prompt_node_payload(source);
    check(turns.size() == 10000, "turns");
    benchmark::DoNotOptimize(turns);
  }
}
BENCHMARK(BM_PromptTurns)->Unit(benchmark::kMillisecond);

// A library padded to the given size with a table of random blobs.
fs::path padded_library(const fs::path& dir, std::int64_t mib) {
  const fs::path path = dir / "big.db";
  if (fs::exists(path)) return path;
  auto db = db::open_database(path);
  check(db.has_value(), "open big");
  check(db::migrate_database(*db).has_value(), "migrate big");
  auto conn = db->lock();
  check(conn.execute_batch("CREATE TABLE padding (b BLOB); BEGIN;").has_value(), "padding");
  for (std::int64_t i = 0; i < mib * 16; ++i) {
    check(conn.execute("INSERT INTO padding VALUES (randomblob(65536))").has_value(), "pad");
  }
  check(conn.execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);").has_value(), "commit");
  return path;
}

void BM_BackupCopy(benchmark::State& state) {
  const char* env = std::getenv("MARLINFOLD_BENCH_COPY_MIB");
  const std::int64_t mib = env ? std::atoll(env) : 256;
  const fs::path source = padded_library(shared().scratch.dir, mib);
  core::marlinfold::BackupPacing pacing;
  if (state.range(0) == 0) pacing.pause = std::chrono::milliseconds(0);
  int n = 0;
  for (auto _ : state) {
    const fs::path dest = shared().scratch.copy_folder() / ("copy-" + std::to_string(n++) + ".db");
    auto r = core::marlinfold::backup_copy(source.string(), dest.string(), pacing);
    check(r.has_value(), "copy");
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(source)));
}
// Argument 1: the paced copy the tool makes; 0: without the pauses, for comparison only. The
// rate is taken over wall time: the pauses are what is measured.
BENCHMARK(BM_BackupCopy)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
