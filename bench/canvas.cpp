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

namespace {

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::core::canvas;

constexpr std::int64_t kNow = 1'700'000'000;

fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "qv-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

template <class T>
void must(const Result<T>& r) {
  if (!r) {
    fmt::print(stderr, "{}\n", format_app_error(r.error()));
    std::abort();
  }
}

// A canvas shaped like real work: threads of 20 nodes, each a prompt with references and
// outputs joined by input and produced edges, and one group per 50 nodes.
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
  auto conn = c.db->lock();
  auto tx = conn.transaction();
  must(conn.execute_batch(
      "INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at,title_source,"
      "updated_at,last_opened_at) VALUES ('p','p','/w','k','user',1,'manual',1,1);"
      "INSERT INTO project_canvases VALUES ('p','{\"schema_version\":1}',1,1);"));
  const std::string prompt =
      R"({"schema_version":1,"text":"a quiet harbour at dawn, soft mist, film grain","applied_prompt":null,"provider":"codex","provider_session_id":null,"job_id":"j","turn_key":"t","ratio":"9:16","visual_profile":null,"status":"done"})";
  const std::string asset =
      R"({"schema_version":1,"snapshot":{"name":"harbour-0001.png","width":1024,"height":1536},"execution":{"job_id":"j","turn_key":"t","run_id":null,"artifact_id":null}})";
  for (int i = 0; i < nodes; ++i) {
    const int t = i / 20;
    const int k = i % 20;
    if (k == 0) {
      must(
          conn.execute("INSERT INTO creative_threads (id,project_id,title,origin,created_at,"
                       "updated_at) VALUES (?1,'p','thread','direct',?2,?2)",
                       fmt::format("t{}", t), kNow + t));
    }
    const bool is_prompt = k % 5 == 0;
    NewCanvasNode n;
    n.id = fmt::format("n{}", i);
    n.project_id = "p";
    n.thread_id = fmt::format("t{}", t);
    n.kind = is_prompt ? CanvasNodeKind::kPrompt : CanvasNodeKind::kAsset;
    if (!is_prompt) n.role = k % 5 == 1 ? CanvasNodeRole::kReference : CanvasNodeRole::kOutput;
    n.payload_json = is_prompt ? prompt : asset;
    n.x = (i % 100) * 340.0;
    n.y = (i / 100) * 260.0;
    n.width = 300;
    n.height = 220;
    if (!insert_canvas_node(conn, n, kNow + i)) std::abort();
    if (!is_prompt) {
      const std::string p = fmt::format("n{}", i - k % 5);
      NewCanvasEdge e{fmt::format("e{}", i),
                      "p",
                      n.thread_id.value(),
                      k % 5 == 1 ? n.id : p,
                      k % 5 == 1 ? p : n.id,
                      k % 5 == 1 ? CanvasEdgeKind::kInput : CanvasEdgeKind::kProduced,
                      0};
      must(upsert_projection_edge(conn, e, kNow + i));
    }
    if (i % 50 == 0) {
      must(
          conn.execute("INSERT INTO canvas_groups (id,project_id,name,x,y,width,height,z_index,"
                       "created_at,updated_at) VALUES (?1,'p','g',0,0,100,100,0,1,1)",
                       fmt::format("g{}", i)));
    }
    if (i % 50 < 5) {
      must(conn.execute("INSERT INTO canvas_group_items VALUES ('p',?1,?2,?3)",
                        fmt::format("g{}", i - i % 50), n.id, i % 50));
    }
  }
  must(conn.execute_batch("INSERT INTO canvas_views (project_id,updated_at) VALUES ('p',1);"));
  must(tx->commit());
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
