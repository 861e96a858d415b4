/*
 * Adds and removes canvas edges, each call in one transaction under the database lock. Creation
 * tests the request by itself, then against the stored nodes, and last against an edge already
 * stored under the same id, so repeating a request yields the stored edge instead of a second row.
 * A failed check returns before the commit.
 */
#include "core/canvas/edge_commands.h"

#include <fmt/format.h>

#include "core/canvas/nodes.h"
#include "core/canvas/projection.h"
#include "db/row_read.h"

namespace qv::core::canvas {
namespace {

// Used for the replay lookup and for the read-back, both through map_canvas_edge_row, so the
// column list and that mapper must change together.
const std::string kEdgeByIdSql =
    "SELECT " + std::string(kCanvasEdgeColumns) + " FROM canvas_edges WHERE id=?1";

Result<CanvasNode> endpoint(db::DbConn& conn, std::string_view node_id) {
  auto node = QV_TRY(get_canvas_node(conn, node_id));
  if (!node) return fail(AppError::not_found(fmt::format("canvas node {}", node_id)));
  return std::move(*node);
}

// The id is not compared because the lookup was made by it. The creation time is left out too, so
// a replay with a later time still matches.
bool same_edge(const CanvasEdge& a, const NewCanvasEdge& e) {
  return a.project_id == e.project_id && a.thread_id == e.thread_id &&
         a.from_node_id == e.from_node_id && a.to_node_id == e.to_node_id && a.kind == e.kind &&
         a.ordinal == e.ordinal;
}

}  // namespace

Result<CanvasEdge> create_canvas_edge(db::Database& db, const NewCanvasEdge& e, std::int64_t now) {
  QV_TRY(require_non_empty(e.id, "edge id"));
  QV_TRY(require_non_empty(e.project_id, "project id"));
  QV_TRY(require_non_empty(e.thread_id, "thread id"));
  if (e.ordinal < 0 || e.from_node_id == e.to_node_id) {
    return fail(canvas_error_from_text("invalid edge ordinal or endpoints"));
  }
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(touch_project_canvas(conn, e.project_id, now));
  const CanvasNode from = QV_TRY(endpoint(conn, e.from_node_id));
  const CanvasNode to = QV_TRY(endpoint(conn, e.to_node_id));
  if (from.project_id != e.project_id || to.project_id != e.project_id) {
    return fail(canvas_error_from_text("edge crosses projects"));
  }
  if (!edge_threads_allowed(e, from, to)) {
    return fail(canvas_error_from_text("edge crosses creative threads"));
  }
  if (!edge_endpoints_allowed(e.kind, from.kind, from.role, to.kind, to.role)) {
    return fail(canvas_error_from_text("invalid edge endpoints"));
  }
  // Runs after the node checks, so a replay is refused when its nodes no longer pass them, even
  // though the edge is stored.
  if (auto stored = QV_TRY(db::query_first(conn, kEdgeByIdSql, map_canvas_edge_row, e.id))) {
    if (!same_edge(*stored, e)) {
      return fail(
          canvas_error(fmt::format("stable edge id {} replayed with different content", e.id)));
    }
    QV_TRY(tx.commit());
    return std::move(*stored);
  }
  QV_TRY(conn.execute(
      "INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,"
      "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      e.id, e.project_id, e.thread_id, e.from_node_id, e.to_node_id, to_text(e.kind), e.ordinal,
      now));
  // Read back through the same mapper as a replay, so both paths return the edge as stored.
  auto stored = QV_TRY(db::query_first(conn, kEdgeByIdSql, map_canvas_edge_row, e.id));
  if (!stored) return fail(AppError::db(DbError::no_rows()));
  QV_TRY(tx.commit());
  return std::move(*stored);
}

Result<bool> delete_canvas_edge(db::Database& db, std::string_view edge_id, std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  // Must come before the delete, since the edge row is what names the project to touch.
  auto project = QV_TRY(conn.query_optional(
      "SELECT project_id FROM canvas_edges WHERE id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, edge_id));
  const auto deleted = QV_TRY(conn.execute("DELETE FROM canvas_edges WHERE id=?1", edge_id));
  if (project) QV_TRY(touch_project_canvas(conn, *project, now));
  QV_TRY(tx.commit());
  return deleted > 0;
}

}  // namespace qv::core::canvas
