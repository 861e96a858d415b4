/*
 * Checks a canvas view, brings zoom and panel width within their limits, stores it and answers
 * with the row as read back. store_canvas_view supplies the lock and the transaction, and
 * upsert_canvas_view does the work on a connection that is already locked. The stored numbers can
 * differ from the ones sent, so the returned view is the one to go on with.
 */
#include "core/canvas/views.h"

#include <algorithm>
#include <cmath>

#include "core/canvas/nodes.h"
#include "core/canvas/snapshot.h"

namespace qv::core::canvas {

double clamp_source_panel_width(double panel_width, double workspace_width) {
  // Scaled as w * 42 / 100 rather than w * 0.42: 0.42 and 0.55 have no exact binary form, and
  // 400 * 0.55 would store a panel of 220.00000000000003 where 220 is meant.
  const double lower = std::min(workspace_width * 42 / 100, 240.0);
  const double upper = std::max(workspace_width * 55 / 100, lower);
  // In a workspace of 1000 the limits are 240 and 550, so 700 becomes 550 and 100 becomes 240. In
  // one of 400 they are 168 and 220.
  return std::min(upper, std::max(lower, panel_width));
}

Result<CanvasView> upsert_canvas_view(db::DbConn& conn, const CanvasViewInput& v,
                                      std::int64_t now) {
  // Has to come before the zoom clamp, which would turn a NaN into kMinZoom without a word.
  if (!std::isfinite(v.pan_x) || !std::isfinite(v.pan_y) || !std::isfinite(v.zoom)) {
    return fail(canvas_error_from_text("view values must be finite"));
  }
  auto usable_width = [](const std::optional<double>& w) {
    return !w || (std::isfinite(*w) && *w > 0);
  };
  if (!usable_width(v.workspace_width) || !usable_width(v.source_panel_width)) {
    return fail(canvas_error_from_text("invalid source panel/workspace width"));
  }
  const double zoom = std::min(kMaxZoom, std::max(kMinZoom, v.zoom));
  std::optional<double> panel = v.source_panel_width;
  // Without a workspace width there is nothing to scale the limits by, and the panel width is
  // stored as sent.
  if (panel && v.workspace_width) panel = clamp_source_panel_width(*panel, *v.workspace_width);
  QV_TRY(conn.execute(
      "INSERT INTO canvas_views (project_id,pan_x,pan_y,zoom,source_panel_width,active_node_id,"
      "focused_thread_id,view_mode,timeline_scope,updated_at) VALUES "
      "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(project_id) DO UPDATE SET "
      "pan_x=excluded.pan_x,pan_y=excluded.pan_y,zoom=excluded.zoom,"
      "source_panel_width=excluded.source_panel_width,active_node_id=excluded.active_node_id,"
      "focused_thread_id=excluded.focused_thread_id,view_mode=excluded.view_mode,"
      "timeline_scope=excluded.timeline_scope,updated_at=excluded.updated_at",
      v.project_id, v.pan_x, v.pan_y, zoom, panel, v.active_node_id, v.focused_thread_id,
      to_text(v.view_mode), to_text(v.timeline_scope), now));
  return get_canvas_view(conn, v.project_id);
}

Result<CanvasView> store_canvas_view(db::Database& db, const CanvasViewInput& v, std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(touch_project_canvas(conn, v.project_id, now));
  auto view = QV_TRY(upsert_canvas_view(conn, v, now));
  QV_TRY(tx.commit());
  return view;
}

}  // namespace qv::core::canvas
