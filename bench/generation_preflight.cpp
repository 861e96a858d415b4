// What a continued generation turn waits for before its job is recorded: the lookup of the
// session it continues (`find_codex_thread`) for a session of 500 turns (two pictures each, three
// references per turn) among 100,000 generation records, and the whole preflight of such a turn
// (attempt, validation, reference resolution, continuation, names, ratio, prompt).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "bench/support/dispatch_library.h"
#include "bench/support/library_fill.h"
#include "core/generation/preflight.h"
#include "core/generation/session_context.h"
#include "generation/provider_table.h"
#include "support/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using nlohmann::json;

// Times two steps of a continued generation turn against one scratch library, built on first use
// and shared by both benchmarks. The fill writes a long session, BIG, and a background of short
// sessions straight into the tables. One benchmark looks BIG up; the other takes a request
// continuing it through attempt, validation, reference preparation and checks. Both compare the
// outcome with what the fill planted, so the two must change together.
constexpr int kTurns = 500;
// Counts the long session too: 2 * 500 = 1,000 of these belong to it and 99,000 are background.
constexpr int kRecords = 100000;
constexpr int kReferencePool = 60;

std::string ref_path(int i) { return fmt::format("/lib/images/REF{:04}.png", i); }

std::string meta(const std::string& session, const std::string& turn, const std::string& provider,
                 const json& codex_thread, const std::vector<std::string>& refs) {
  return json{{"applied_prompt", nullptr},
              {"codex_thread", codex_thread},
              {"conversation_id", nullptr},
              {"dimension_sources", nullptr},
              {"job_id", "job-" + session},
              {"media", "image"},
              {"media_type", "image"},
              {"prompt", "海边的日落"},
              {"prompt_raw", nullptr},
              {"provider", provider},
              {"ratio", "16:9"},
              {"reference_node_ids", json::array()},
              {"references", refs},
              {"session_id", session},
              {"submit_id", nullptr},
              {"thread_id", nullptr},
              {"turn_key", turn},
              {"video_options", nullptr},
              {"visual_profile", nullptr},
              {"visual_profile_capsule", nullptr}}
      .dump();
}

// One picture takes two rows, and both ids derive from the asset id, so a unique asset id keeps
// both unique.
void add_generated(db::Tx& tx, const std::string& id, const std::string& payload,
                   const std::string& provider, std::int64_t at) {
  tx.execute(
        "INSERT INTO assets (id, name, ext, store_path, size, width, height, created_at) VALUES "
        "(?1, ?1, 'png', ?2, 1000, 1024, 576, ?3)",
        id, fmt::format("/lib/images/{}.png", id), at)
      .value();
  tx.execute(
        "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, "
        "?2, 'generation_meta', ?3, ?4, ?5)",
        "AN" + id, id, payload, provider, at)
      .value();
}

void fill(db::Database& db) {
  auto conn = db.lock();
  bench::drop_bulk_load_triggers(conn);
  auto tx = conn.transaction(db::TxMode::Immediate).value();
  for (int i = 0; i < kReferencePool; ++i) {
    tx.execute(
          "INSERT INTO assets (id, name, ext, store_path, size, width, height, created_at) "
          "VALUES (?1, ?1, 'png', ?2, 1000, 800, 600, 1)",
          fmt::format("REF{:04}", i), ref_path(i))
        .value();
  }
  // Incremented before each use, so no two pictures share a time: the long session takes 1001 to
  // 2000 and the background follows, which makes that session older than the rest.
  std::int64_t at = 1000;
  // Begun on Dreamina, a Codex turn in the middle, Dreamina again at the end.
  for (int t = 0; t < kTurns; ++t) {
    // True for turn 250 alone, so the thread id sits 249 turns before the session's last one.
    const bool codex = t == kTurns / 2;
    const std::string provider = codex ? "codex-cli" : "jimeng";
    // The three picks never coincide: their indexes differ by 6t+1, 12t+2 and 6t+1, none a
    // multiple of 60. Turn 10 gets 10, 11 and 12.
    const std::vector<std::string> refs = {ref_path(t % kReferencePool),
                                           ref_path((t * 7 + 1) % kReferencePool),
                                           ref_path((t * 13 + 2) % kReferencePool)};
    const auto payload = meta("BIG", fmt::format("turn-{}", t), provider,
                              codex ? json("thread-big") : json(nullptr), refs);
    for (int k = 0; k < 2; ++k)
      add_generated(tx, fmt::format("G{:04}-{}", t, k), payload, provider, ++at);
  }
  // For i = 13 this gives session BG1, turn t2 and reference 13, the same turn as i = 12.
  for (int i = 0; i < kRecords - 2 * kTurns; ++i) {
    const std::string s = fmt::format("BG{}", i / 8);  // 4 turns of 2 files
    add_generated(
        tx, fmt::format("B{:06}", i),
        meta(s, fmt::format("t{}", (i % 8) / 2), "jimeng", nullptr, {ref_path(i % kReferencePool)}),
        "jimeng", ++at);
  }
  tx.commit().value();
}

bench::DispatchLibrary& library() {
  static std::optional<bench::DispatchLibrary> built;
  if (built) return *built;
  spdlog::set_level(spdlog::level::warn);
  built = bench::open_dispatch_library(bench::make_scratch_dir("qv-bench-"), nullptr, fill);
  // Registered after the static was set up, so it runs before the static is destroyed and can
  // still reach it. The runtime is shut down first, before the folder it worked on goes.
  std::atexit([] {
    built->runtime->shutdown();
    fs::remove_all(built->root);
  });
  return *built;
}

void BM_FindCodexThread(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto ctx = core::generation::find_codex_thread(*lib.db, "BIG");
    // Two is the picture count of a single turn. The thread name was planted only in turn 250, so
    // the last turn alone could not supply it.
    if (ctx.last_outputs.size() != 2 || ctx.codex_thread != "thread-big") {
      state.SkipWithError("unexpected session context");
    }
  }
}
BENCHMARK(BM_FindCodexThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PreflightOfAContinuedTurn(benchmark::State& state) {
  auto& lib = library();
  auto checks = core::generation::unavailable_reference_checks();
  const core::ProviderTable providers = generation::provider_table();
  for (auto _ : state) {
    core::generation::CreateImageArgs a;
    a.prompt = "继续";
    a.job_id = "J";
    a.project_id = "P";
    a.thread_id = "T";
    a.provider = "jimeng";
    a.session_id = "BIG";
    a.reference_images = {ref_path(1), ref_path(2)};
    auto attempt = core::generation::open_generation_attempt(*lib.db, a).value();
    auto v = core::generation::validate_generation_request(*lib.db, providers, attempt, a).value();
    std::promise<Result<core::generation::PreparedGeneration>> done;
    // The coroutine borrows this iteration's locals by reference; waiting on the future below
    // keeps them alive until it has delivered its result.
    lib.runtime->spawn([&]() -> boost::asio::awaitable<void> {
      auto prepared = co_await run_blocking(*lib.runtime, [&] {
        return core::generation::prepare_references(*lib.db, providers, attempt, v);
      });
      if (prepared) {
        auto checked = co_await core::generation::check_references(v, *prepared, *checks);
        if (!checked) prepared = fail(std::move(checked).error());
      }
      done.set_value(std::move(prepared));
    });
    auto p = done.get_future().get();
    // Two references come from the request; the other two match the picture count of the session's
    // latest turn.
    if (!p || p->references.size() != 4) state.SkipWithError("preflight failed");
  }
}
// Wall time, because the coroutine works on runtime threads whose CPU time the benchmark thread's
// own clock would miss.
BENCHMARK(BM_PreflightOfAContinuedTurn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
