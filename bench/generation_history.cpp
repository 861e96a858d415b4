// What the generation panel and the asset detail view wait for, measured through the dispatcher
// as the page calls them: `generation_history` of an asset whose session has 500 turns (two
// images each, three reference pictures per turn out of 60, a dimension source and a visual
// profile capsule), in a library that holds 0 or 20,000 other generated files of 4-turn
// sessions; and `recent_gen_sessions` of the 30 newest of 100 finished jobs over those sessions.
// The library is opened as the program opens it (indexes and search text added after the load).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>

#include "bench/support/dispatch_library.h"
#include "bench/support/library_fill.h"
#include "commands/register.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "lib/dispatcher.h"
#include "lib/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using nlohmann::json;

constexpr int kTurns = 500;
constexpr int kReferencePool = 60;

using bench::DispatchLibrary;

// A visual profile capsule of realistic shape with six rules. It is stored inside the payload of
// each file that has one, so it adds to the text the history has to read.
json capsule() {
  json rules = json::array();
  for (int i = 0; i < 6; ++i) {
    rules.push_back(
        {{"category", "palette"}, {"polarity", "must"}, {"value", fmt::format("暖色{}", i)}});
  }
  return {{"avoid", json::array()},
          {"contentThemes", {"海边", "夏日"}},
          {"hash", std::string(64, 'c')},
          {"must", rules},
          {"prefer", json::array()},
          {"profileId", "VP1"},
          {"schemaVersion", 1},
          {"sourceScopeHash", "scope"},
          {"summary", "温暖明亮的海边画面"},
          {"version", 2}};
}

// The record the generation side stores with each produced file.
std::string meta(const std::string& session, const std::string& job, const std::string& turn,
                 const std::string& prompt, const std::vector<std::string>& refs,
                 bool with_capsule) {
  // One entry per reference, in the same order; every second one is null, so both a known and an
  // absent node occur.
  json node_ids = json::array();
  for (std::size_t i = 0; i < refs.size(); ++i) {
    node_ids.push_back(i % 2 ? json(nullptr) : json(fmt::format("node-{}", i)));
  }
  // Null when there is no capsule; the `visual_profile` entry below reads its hash only when there
  // is one.
  const json c = with_capsule ? capsule() : json(nullptr);
  return json{{"applied_prompt", prompt + "，画面明亮"},
              {"codex_thread", nullptr},
              {"conversation_id", "conv-" + session},
              {"dimension_sources", {"REF0000"}},
              {"job_id", job},
              {"media", "image"},
              {"media_type", "image"},
              {"prompt", prompt},
              {"prompt_raw", prompt},
              {"provider", "codex"},
              {"ratio", "16:9"},
              {"reference_node_ids", node_ids},
              {"references", refs},
              {"session_id", session},
              {"submit_id", nullptr},
              {"thread_id", "thread-" + session},
              {"turn_key", turn},
              {"video_options", nullptr},
              {"visual_profile",
               with_capsule ? json{{"hash", c["hash"]}, {"profile_id", "VP1"}, {"version", 2}}
                            : json(nullptr)},
              {"visual_profile_capsule", c}}
      .dump();
}

// The single source of these paths: the pool's assets are stored under them and the payloads refer
// to them, so a reference matches an asset only while both use this function.
std::string ref_path(int i) { return fmt::format("/lib/images/REF{:04}.png", i); }

// Adds one generated file as two rows, the asset and its 'generation_meta' analysis. Both carry
// the same time and the same session, the latter as a column in one and inside the payload in the
// other.
void add_generated(db::Tx& tx, const std::string& id, const std::string& session,
                   const std::string& payload, std::int64_t at) {
  tx.execute(
        "INSERT INTO assets (id, name, ext, store_path, thumb_path, size, width, height, "
        "duration, source, created_at, generation_session_id) VALUES (?1, ?1, 'png', ?2, ?3, "
        "1000, 1024, 576, 0.0, 'codex', ?4, ?5)",
        id, fmt::format("/lib/images/{}.png", id), fmt::format("/lib/thumbnails/{}.jpg", id), at,
        session)
      .value();
  tx.execute(
        "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, "
        "?2, 'generation_meta', ?3, 'codex', ?4)",
        "AN" + id, id, payload, at)
      .value();
}

// Writes the whole library in one transaction: the reference pool, the 500-turn session BIG, the
// background sessions and 100 finished jobs. The bulk-load triggers are dropped first; the caller
// installs the query support once this returns.
void fill(db::Database& db, int background) {
  auto conn = db.lock();
  bench::drop_bulk_load_triggers(conn);
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  for (int i = 0; i < kReferencePool; ++i) {
    const std::string id = fmt::format("REF{:04}", i);
    tx.execute(
          "INSERT INTO assets (id, name, ext, store_path, size, width, height, created_at) "
          "VALUES (?1, ?1, 'png', ?2, 1000, 800, 600, 1)",
          id, ref_path(i))
        .value();
    // Each reference picture gets a caption with one section and one dimension, so the history's
    // references have an analysis to find.
    tx.execute(
          "INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES (?1, ?2, "
          "'caption', ?3, 1)",
          "CAP" + id, id,
          R"({"text":"海边的人","sections":[{"title":"构图","body":"居中"}],"parse_status":"partial","dimensions":{"composition":"居中"}})")
        .value();
  }
  // Rises by one for each generated file, so no two share a creation time and ordering by it is
  // unambiguous.
  std::int64_t at = 1000;
  for (int t = 0; t < kTurns; ++t) {
    // Three different pictures in each turn, since the steps never meet modulo 60. Turn 250 uses
    // REF0010, REF0011 and REF0012.
    const std::vector<std::string> refs = {ref_path(t % kReferencePool),
                                           ref_path((t * 7 + 1) % kReferencePool),
                                           ref_path((t * 13 + 2) % kReferencePool)};
    const std::string payload = meta("BIG", fmt::format("JB{}", t), fmt::format("turn-{}", t),
                                     fmt::format("第{}轮：海边的日落，金色的光", t), refs, true);
    // Both images of a turn carry the same payload, including job id and turn key, which is what
    // makes them one turn.
    for (int k = 0; k < 2; ++k)
      add_generated(tx, fmt::format("G{:04}-{}", t, k), "BIG", payload, ++at);
  }
  for (int i = 0; i < background; ++i) {
    const int session = i / 8;  // 4 turns of 2 files
    const std::string s = fmt::format("BG{}", session);
    // Neighbouring pairs of files share a job, and job numbers run on across sessions. File 13 is
    // in session 1 and belongs to JOB6, together with file 12. In 20,000 files that makes 2,500
    // sessions and 10,000 jobs.
    const std::string job = fmt::format("JOB{}", session * 4 + (i % 8) / 2);
    add_generated(tx, fmt::format("B{:06}", i), s,
                  meta(s, job, job, fmt::format("背景会话 {}", session),
                       {ref_path(i % kReferencePool)}, i % 8 == 0),
                  ++at);
  }
  // Finished jobs for the recent sessions; with background sessions they find their turns.
  for (int j = 0; j < 100; ++j) {
    // Names the first turn of background session j: JOB12 is the job of files 24 and 25 in BG3.
    // Odd jobs also name that session in their payload, while even ones leave it null, so both
    // forms are covered.
    const std::string id = fmt::format("JOB{}", j * 4);
    const json payload = {{"internal_agent", false},
                          {"id", id},
                          {"media", "image"},
                          {"provider", "codex"},
                          {"status", "done"},
                          {"prompt", "背景会话"},
                          {"applied_prompt", nullptr},
                          {"references", {ref_path(j % kReferencePool)}},
                          {"reference_node_ids", json::array()},
                          {"session_id", j % 2 ? json(fmt::format("BG{}", j)) : json(nullptr)},
                          {"created_at", 5000 + j}};
    tx.execute(
          "INSERT INTO task_queue (id, kind, payload, status, created_at, provider) VALUES (?1, "
          "'generation', ?2, 'done', ?3, 'codex')",
          id, payload.dump(), 5000 + j)
        .value();
  }
  tx.commit().value();
}

// Returns the library with this many background files, building it on first use. Later benchmarks
// with the same number share it; references into the map stay valid when another library is added.
DispatchLibrary& library(int background) {
  static std::map<int, DispatchLibrary> built;
  auto it = built.find(background);
  if (it != built.end()) return it->second;
  spdlog::set_level(spdlog::level::warn);
  // The folder is filled before the query support is installed, so its indexes are built over the
  // finished rows.
  it = built
           .emplace(background,
                    bench::open_dispatch_library(bench::make_scratch_dir("qv-bench-"), nullptr,
                                                 [&](db::Database& db) {
                                                   fill(db, background);
                                                   // As the program opens a library.
                                                   if (!db::install_query_support(db)) std::abort();
                                                 }))
           .first;
  // Registered after `built` was constructed, so it runs before the map is destroyed. Each runtime
  // is stopped before its folder is removed.
  std::atexit([] {
    for (auto& [n, l] : built) {
      l.runtime->shutdown();
      fs::remove_all(l.root);
    }
  });
  return it->second;
}

// Times one command through the dispatcher, from arguments to reply text. The benchmark's argument
// selects the library; `reply_kB` is the size of the last reply.
void run(benchmark::State& state, const std::string& name, const json& args) {
  auto& lib = library(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto [ok, text] = bench::call(*lib.dispatcher, name, args);
    if (!ok) state.SkipWithError(text.c_str());
    bytes = text.size();
  }
  state.counters["reply_kB"] = static_cast<double>(bytes) / 1024.0;
}

// Asks by one image from the middle of the session, the second of turn 250, and with no project to
// narrow the result.
void BM_GenerationHistory500Turns(benchmark::State& state) {
  run(state, "generation_history", {{"assetId", "G0250-1"}, {"projectId", nullptr}});
}
// The session is the same in both libraries, so a difference between the two times comes from the
// files around it.
BENCHMARK(BM_GenerationHistory500Turns)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond);

// The reference beside it: the history's own statement by plain SQLite in the same run, every
// row stepped and its columns read, with nothing parsed or written.
void BM_GenerationHistoryStatement(benchmark::State& state) {
  auto& lib = library(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto conn = lib.db->lock();
    // The subquery narrows the records to those listed for the session, and the CASE then checks
    // the session named in the payload itself, touching only valid JSON. With ?2 null the project
    // condition lets every row pass. The row callback returns the payload's length, column 3
    // counted from zero.
    auto rows = conn.query_all(
        "SELECT json_extract(an.payload, '$.prompt'), json_extract(an.payload, '$.prompt_raw'), "
        "a.store_path, an.payload FROM analyses an JOIN assets a ON a.id = an.asset_id WHERE "
        "an.kind = 'generation_meta' AND (an.id IN (SELECT analysis_id FROM "
        "generation_record_sessions WHERE session_id = ?1) OR an.id IS NULL) AND CASE WHEN "
        "json_valid(an.payload) THEN json_extract(an.payload, '$.session_id') END = ?1 AND (?2 IS "
        "NULL OR EXISTS(SELECT 1 FROM project_assets pa WHERE pa.asset_id = a.id AND "
        "pa.project_id IS ?2)) ORDER BY an.created_at ASC, an.id ASC",
        [](const db::Statement& s) { return s.get_text(3).size(); }, "BIG",
        std::optional<std::string>());
    // Two images for each of 500 turns: anything but 1,000 rows means the statement no longer
    // matches the filled data.
    if (!rows || rows->size() != 2 * kTurns) std::abort();
    // Starts again in each iteration, so the counter shows one run's payloads and not a running
    // total.
    bytes = 0;
    for (auto n : *rows) bytes += n;
  }
  state.counters["payload_kB"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_GenerationHistoryStatement)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_RecentGenSessions(benchmark::State& state) {
  run(state, "recent_gen_sessions", {{"limit", 30}});
}
// Only the larger library is used, because the sessions the finished jobs belong to exist only
// among the background files.
BENCHMARK(BM_RecentGenSessions)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
