// A project canvas shaped like real work, for the canvas benchmarks: threads of 20 nodes, each
// a prompt with references and outputs joined by input and produced edges, and one group per 50
// nodes holding its first five. Project "p", threads "t<k>", nodes "n<i>", groups "g<i>".
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/canvas/nodes.h"
#include "core/canvas/projection.h"
#include "db/database.h"

namespace qv::bench {

// A fixed base for the timestamps of threads, nodes and edges, so the data is the same on each
// run.
inline constexpr std::int64_t kCanvasTime = 1'700'000'000;

// Aborts the benchmark with the error's text.
template <class T>
void must(const Result<T>& r) {
  // Stopping here keeps a benchmark from measuring a canvas that is only partly filled.
  if (!r) {
    fmt::print(stderr, "{}\n", format_app_error(r.error()));
    std::abort();
  }
}

// Fills a migrated database in one transaction. The ids are fixed, so a second call on the same
// database would write the same ids again. With nodes = 0 only the project, its canvas and its
// view are written.
inline void fill_canvas(db::Database& db, int nodes) {
  using namespace core::canvas;
  auto conn = db.lock();
  // The statements below go through conn and so belong to this transaction until the commit at the
  // end.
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
    // The thread is written at its first node, before any node names it.
    if (k == 0) {
      must(conn.execute(
          "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
          "(?1,'p','thread','direct',?2,?2)",
          fmt::format("t{}", t), kCanvasTime + t));
    }
    // Nodes come in runs of five: a prompt, one reference, then three outputs. Node 47 has t = 2
    // and k = 7, so it is an output in thread t2.
    const bool is_prompt = k % 5 == 0;
    NewCanvasNode n;
    n.id = fmt::format("n{}", i);
    n.project_id = "p";
    n.thread_id = fmt::format("t{}", t);
    n.kind = is_prompt ? CanvasNodeKind::kPrompt : CanvasNodeKind::kAsset;
    if (!is_prompt) n.role = k % 5 == 1 ? CanvasNodeRole::kReference : CanvasNodeRole::kOutput;
    n.payload_json = is_prompt ? prompt : asset;
    // A grid of 100 columns, where the integer division picks the row. Node 250 lands at x = 50 *
    // 340 = 17000 and y = 2 * 260 = 520. Steps of 340 and 260 leave 40 between nodes of 300 by
    // 220.
    n.x = (i % 100) * 340.0;
    n.y = (i / 100) * 260.0;
    n.width = 300;
    n.height = 220;
    must(insert_canvas_node(conn, n, kCanvasTime + i));
    if (!is_prompt) {
      // Steps back to the prompt of this run, which is already stored: node 47 gives n45.
      const std::string p = fmt::format("n{}", i - k % 5);
      // The two ends swap with the role. Reference n46 comes before its prompt n45 as an input
      // edge, while output n47 comes after n45 as a produced edge.
      NewCanvasEdge e{fmt::format("e{}", i),
                      "p",
                      n.thread_id.value(),
                      k % 5 == 1 ? n.id : p,
                      k % 5 == 1 ? p : n.id,
                      k % 5 == 1 ? CanvasEdgeKind::kInput : CanvasEdgeKind::kProduced,
                      0};
      must(upsert_projection_edge(conn, e, kCanvasTime + i));
    }
    // The group is created at its first member, ahead of the items that refer to it.
    if (i % 50 == 0) {
      must(conn.execute(
          "INSERT INTO canvas_groups (id,project_id,name,x,y,width,height,z_index,created_at,"
          "updated_at) VALUES (?1,'p','g',0,0,100,100,0,1,1)",
          fmt::format("g{}", i)));
    }
    if (i % 50 < 5) {
      // Node 53 joins g50 at position 3. As 50 is a multiple of 5, a full group holds exactly one
      // prompt with its reference and outputs.
      must(conn.execute("INSERT INTO canvas_group_items VALUES ('p',?1,?2,?3)",
                        fmt::format("g{}", i - i % 50), n.id, i % 50));
    }
  }
  must(conn.execute_batch("INSERT INTO canvas_views (project_id,updated_at) VALUES ('p',1);"));
  must(tx->commit());
}

}  // namespace qv::bench
