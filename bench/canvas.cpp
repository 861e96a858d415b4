// What the canvas user waits for: opening a project's canvas (the whole snapshot read and its
// JSON) at 1k, 5k and 20k nodes, and adding a node or an edge to a 20k-node canvas.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>

#include "core/canvas/nodes.h"
#include "core/canvas/projection.h"
#include "core/canvas/snapshot.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/query_support.h"
#include "support/canvas_fill.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::core::canvas;

using bench::must;
constexpr std::int64_t kNow = bench::kCanvasTime;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

struct Canvas {
  fs::path dir;
  std::unique_ptr<db::Database> db;
};

Canvas build_canvas(int nodes) {
  spdlog::set_level(spdlog::level::warn);
  Canvas c;
  c.dir = make_temp_dir();
  auto opened = db::open_database(c.dir / "library.db");
  if (!opened) std::abort();
  c.db = std::make_unique<db::Database>(std::move(*opened));
  must(db::migrate_database(*c.db));
  bench::fill_canvas(*c.db, nodes);
  // As the program opens a library: the read indexes are added.
  must(db::install_query_support(*c.db));
  return c;
}

Canvas& canvas_of(int nodes) {
  static std::map<int, Canvas> built;
  auto it = built.find(nodes);
  if (it == built.end()) it = built.emplace(nodes, build_canvas(nodes)).first;
  return it->second;
}

void BM_SnapshotRead(benchmark::State& state) {
  auto& c = canvas_of(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = read_project_canvas_snapshot(*c.db, "p");
    if (!s) state.SkipWithError("snapshot failed");
    auto text = serialize_project_canvas_snapshot(*s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotRead)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The same text written straight from the rows, as the command replies.
void BM_SnapshotWritten(benchmark::State& state) {
  auto& c = canvas_of(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = write_project_canvas_snapshot(*c.db, "p");
    if (!text) state.SkipWithError("snapshot failed");
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotWritten)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

// One node create command: lock, transaction, touch, insert, commit.
void BM_NodeInsert20k(benchmark::State& state) {
  auto& c = canvas_of(20000);
  int i = 0;
  for (auto _ : state) {
    auto conn = c.db->lock();
    auto tx = conn.transaction();
    NewCanvasNode n;
    n.id = fmt::format("bench-node-{}", i++);
    n.project_id = "p";
    n.kind = CanvasNodeKind::kNote;
    n.payload_json = R"({"schema_version":1,"text":"note","note_type":"text"})";
    n.x = i;
    n.y = -500;
    n.width = 200;
    n.height = 100;
    must(touch_project_canvas(conn, "p", kNow));
    if (!insert_canvas_node(conn, n, kNow)) state.SkipWithError("insert failed");
    must(tx->commit());
  }
}
BENCHMARK(BM_NodeInsert20k)->Unit(benchmark::kMicrosecond);

// One projected input edge into an existing prompt (the trigger walks the project's edges for
// cycles); the reference node it starts from is made outside the timing.
void BM_EdgeInsert20k(benchmark::State& state) {
  auto& c = canvas_of(20000);
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string ref = fmt::format("bench-ref-{}", i);
    {
      auto conn = c.db->lock();
      NewCanvasNode n;
      n.id = ref;
      n.project_id = "p";
      n.kind = CanvasNodeKind::kAsset;
      n.role = CanvasNodeRole::kReference;
      n.payload_json = R"({"schema_version":1,"snapshot":{"name":"r"}})";
      n.width = n.height = 10;
      if (!insert_canvas_node(conn, n, kNow)) std::abort();
    }
    state.ResumeTiming();
    auto conn = c.db->lock();
    auto tx = conn.transaction();
    const int prompt = (i % 1000) * 20;
    NewCanvasEdge e{fmt::format("bench-edge-{}", i),
                    "p",
                    fmt::format("t{}", prompt / 20),
                    ref,
                    fmt::format("n{}", prompt),
                    CanvasEdgeKind::kInput,
                    0};
    must(upsert_projection_edge(conn, e, kNow));
    must(touch_project_canvas(conn, "p", kNow));
    must(tx->commit());
    ++i;
  }
}
BENCHMARK(BM_EdgeInsert20k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
