// The Agent drawing on a 20,000-node canvas: a launch with eight new reference images (prompt
// card, reference cards laid out around the obstacles, edges), and the projection of a run whose
// snapshot holds 96 events written in Chinese (the Agent card's payload built, trimmed to the
// byte limit and written beside the prompt card).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "bench/support/dispatch_library.h"
#include "core/agent_runs/run_projection.h"
#include "core/canvas/agent_launch.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "support/canvas_fill.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::core::canvas;
using bench::must;
using qv::core::agent_runs::project_agent_run;

// Owns the scratch directory and the database inside it. The destructor closes the database first,
// because the directory still holds its open file, and passes an error_code so that a failed
// removal cannot throw out of a destructor.
struct Canvas {
  fs::path dir;
  std::unique_ptr<db::Database> db;
  ~Canvas() {
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Builds the canvas on the first call and returns the same one afterwards, so both benchmarks
// share it and cards drawn by the first are obstacles for the second. The static object is
// destroyed at exit, which removes the directory.
Canvas& canvas20k() {
  static Canvas c;
  if (!c.db) {
    spdlog::set_level(spdlog::level::warn);
    c.dir = bench::make_scratch_dir("qv-bench-agent-");
    auto opened = db::open_database(c.dir / "library.db");
    if (!opened) std::abort();
    c.db = std::make_unique<db::Database>(std::move(*opened));
    must(db::migrate_database(*c.db));
    must(db::install_speed_support(*c.db));
    bench::fill_canvas(*c.db, 20'000);
  }
  return c;
}

// Only the launch id varies between calls. No references are set here; the launch benchmark adds
// its own, and the projection benchmark leaves the list empty.
ProjectAgentLaunchInput launch_input(const std::string& launch_id) {
  ProjectAgentLaunchInput in;
  in.project_id = "p";
  in.thread_id = "t0";
  in.launch_id = launch_id;
  in.prompt = "把这张海报改成秋天的色调，保留人物和标题";
  in.provider = "cloud";
  in.ratio = "3:4";
  return in;
}

// Eight library pictures that no card shows yet, so every reference gets a new card.
std::vector<std::string> add_reference_assets(db::Database& db, int run) {
  std::vector<std::string> ids;
  auto conn = db.lock();
  for (int i = 0; i < 8; ++i) {
    ids.push_back(fmt::format("ref-{}-{}", run, i));
    // ?1 is bound once and serves as id, name and file name. The height stays at 1536 while the
    // width grows from 768 (i = 0, a 1:2 portrait) through 1536 (i = 6, a square) to 1664 (i = 7,
    // landscape), so the layout has to place cards of eight different shapes.
    must(
        conn.execute("INSERT INTO assets (id,name,ext,store_path,width,height,created_at) VALUES "
                     "(?1,?1,'png','/lib/images/'||?1||'.png',?2,1536,1)",
                     ids.back(), 768 + 128 * i));
  }
  return ids;
}

void BM_AgentLaunch8References20k(benchmark::State& state) {
  auto& c = canvas20k();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto in = launch_input(fmt::format("launch-{}", run));
    // The increment comes after the launch id was formatted, so launch-0 goes with ref-0-0 to
    // ref-0-7. The rows are inserted while the timer is paused.
    in.reference_asset_ids = add_reference_assets(*c.db, run++);
    state.ResumeTiming();
    auto drawn = create_agent_launch_nodes(*c.db, in);
    if (!drawn || drawn->reference_node_ids.size() != 8) {
      state.SkipWithError("the launch was not drawn");
    }
  }
}
// Each iteration leaves its cards on the shared canvas, so the count is fixed: 50 launches add 400
// reference cards, a small change beside the 20,000 nodes.
BENCHMARK(BM_AgentLaunch8References20k)->Iterations(50)->Unit(benchmark::kMillisecond);

// In UTF-8 each of these characters takes 3 bytes: a step is 40 * 4 * 3 = 480 bytes and a summary
// 60 * 6 * 3 = 1,080, so 96 events carry about 146 KiB of text.
nlohmann::json chinese_snapshot() {
  std::string step, summary;
  for (int k = 0; k < 40; ++k) step += "整理画面";
  for (int k = 0; k < 60; ++k) summary += "调整海报配色";
  nlohmann::json events = nlohmann::json::array();
  for (int i = 0; i < 96; ++i) {
    // The doubled braces around the summary matter: with a single pair, nlohmann would read the
    // two strings as an array instead of an object.
    events.push_back({{"seq", i},
                      {"type", "工具调用"},
                      {"step", step},
                      {"progress", i},
                      {"display_payload", {{"summary", summary}}}});
  }
  return {{"run", {{"agent_runtime", "codex"}, {"current_step", "生成最终海报"}, {"progress", 80}}},
          {"events", events}};
}

void BM_AgentRunProjection96Chinese20k(benchmark::State& state) {
  auto& c = canvas20k();
  core::agent_runs::CloudAgentRunRecord run;
  run.conversation_id = "conversation";
  run.skill_id = "quorvelle-unified-agent";
  run.status = "running";
  run.project_id = "p";
  run.thread_id = "t0";
  run.snapshot = chinese_snapshot();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    run.run_id = fmt::format("run-{}", n);
    run.creative_launch_id = fmt::format("projected-{}", n++);
    // The prompt card has to exist before the projection, which draws beside it, and both must
    // name the same launch id. Drawing it is setup, so it stays outside the timer.
    must(create_agent_launch_nodes(*c.db, launch_input(*run.creative_launch_id)));
    state.ResumeTiming();
    if (!project_agent_run(*c.db, run)) state.SkipWithError("the run was not projected");
  }
}
BENCHMARK(BM_AgentRunProjection96Chinese20k)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
