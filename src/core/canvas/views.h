// The stored view of a canvas (pan, zoom, source panel, active node, focused thread, mode):
// checked, brought within its limits and replaced whole.
#pragma once

#include <cstdint>

#include "core/canvas/inputs.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

inline constexpr double kMinZoom = 0.1;
inline constexpr double kMaxZoom = 2.4;

// The panel width kept within [min(0.42 w, 240), max(0.55 w, that lower bound)].
double clamp_source_panel_width(double panel_width, double workspace_width);

// Checks the view values, clamps zoom and panel width, replaces the project's view row with
// them and reads it back. Runs inside the caller's transaction; touches nothing else.
Result<CanvasView> upsert_canvas_view(db::DbConn& conn, const CanvasViewInput& view,
                                      std::int64_t now);

// Touches the canvas first (so a project without a canvas row fails before any value check),
// then upsert_canvas_view, in one transaction under the lock.
Result<CanvasView> store_canvas_view(db::Database& db, const CanvasViewInput& view,
                                     std::int64_t now);

}  // namespace qv::core::canvas
