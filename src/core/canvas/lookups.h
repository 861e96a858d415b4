// Where a card lies: confirming a node the page knows by project, thread and id, and finding the
// one visible card that shows an asset. Read only: one statement under the lock.
#pragma once

#include <optional>
#include <string_view>

#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// The node's location when it is a visible node of that project and thread. Ids are checked
// for blankness first, then compared byte for byte.
Result<CanvasLocation> canvas_location_for_node(db::Database& db, std::string_view project_id,
                                                std::string_view thread_id,
                                                std::string_view node_id);

// The one visible node that shows the asset, nothing when none does; two or more are refused.
Result<std::optional<CanvasLocation>> canvas_location_for_asset(db::Database& db,
                                                                std::string_view asset_id);

}  // namespace qv::core::canvas
