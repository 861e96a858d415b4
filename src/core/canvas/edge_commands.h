// Joining and unjoining cards by hand. Each call takes the lock and runs one deferred
// transaction that touches the canvas before it commits.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/canvas/inputs.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// Checks ids, ordinal and endpoints before the lock; then touches the canvas, checks both nodes
// (project, thread rule, endpoint rule) and inserts the edge. The same id with the same six
// fields is a replay that returns the stored edge (and still commits the touch); other content
// is refused. The schema's trigger still refuses a cycle.
Result<CanvasEdge> create_canvas_edge(db::Database& db, const NewCanvasEdge& edge,
                                      std::int64_t now);

// True when an edge was deleted. A missing edge touches nothing.
Result<bool> delete_canvas_edge(db::Database& db, std::string_view edge_id, std::int64_t now);

}  // namespace qv::core::canvas
