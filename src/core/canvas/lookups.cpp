/*
 * Answers each location question with one SELECT on canvas_nodes. The node lookup selects by id
 * alone and compares project, thread and visibility afterwards, so each mismatch gets its own
 * message; the asset lookup filters hidden cards in SQL. Both refuse blank ids before taking the
 * lock, and both select project_id, id and thread_id first for the row mapper they share.
 */
#include "core/canvas/lookups.h"

#include <fmt/format.h>

#include "db/row_read.h"

namespace qv::core::canvas {

Result<CanvasLocation> canvas_location_for_node(db::Database& db, std::string_view project_id,
                                                std::string_view thread_id,
                                                std::string_view node_id) {
  QV_TRY(require_non_empty(project_id, "project id"));
  QV_TRY(require_non_empty(thread_id, "thread id"));
  QV_TRY(require_non_empty(node_id, "node id"));
  struct Row {
    CanvasLocation location;
    bool hidden = false;
  };
  auto conn = db.lock();
  auto row = QV_TRY(db::query_first(
      conn, "SELECT project_id,id,thread_id,hidden_at FROM canvas_nodes WHERE id=?1",
      [](const db::Statement& s) -> Result<Row> {
        // Column 3, counted from zero, is hidden_at; a stored time of whatever value means hidden.
        return Row{QV_TRY(map_canvas_location_row(s)), !s.is_null(3)};
      },
      node_id));
  if (!row) return fail(AppError::not_found(fmt::format("canvas node {}", node_id)));
  if (row->location.project_id != project_id) {
    return fail(canvas_error(fmt::format("node {} belongs to another project", node_id)));
  }
  if (row->location.thread_id != thread_id) {
    return fail(canvas_error(fmt::format("node {} belongs to another creative thread", node_id)));
  }
  // Tested last, so a hidden node in another project is reported as a project mismatch.
  if (row->hidden) return fail(AppError::not_found(fmt::format("visible canvas node {}", node_id)));
  return std::move(row->location);
}

Result<std::optional<CanvasLocation>> canvas_location_for_asset(db::Database& db,
                                                                std::string_view asset_id) {
  QV_TRY(require_non_empty(asset_id, "asset id"));
  auto conn = db.lock();
  // Two rows are enough to tell one card from several: with five visible cards, two come back and
  // the lookup is refused.
  auto rows = QV_TRY(db::query_rows(
      conn,
      "SELECT project_id,id,thread_id FROM canvas_nodes WHERE asset_id=?1 AND hidden_at IS NULL "
      "ORDER BY updated_at DESC,id DESC LIMIT 2",
      map_canvas_location_row, asset_id));
  if (rows.empty()) return std::nullopt;
  if (rows.size() > 1) {
    return fail(canvas_error(fmt::format(
        "asset {} belongs to multiple visible canvas nodes; use project id, thread id and node id",
        asset_id)));
  }
  return std::move(rows.front());
}

}  // namespace qv::core::canvas
