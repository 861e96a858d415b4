// Named groups of cards with an ordered member list. Each call takes the lock and runs one
// deferred transaction; the member list is only ever replaced whole, numbered 0..n-1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/inputs.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// Inside the caller's transaction: refuses a list naming a node twice (before any statement)
// or a node that is not in `project_id` (hidden nodes may be members), then rewrites the
// group's members in list order. A node still in another group fails on the schema's unique
// rule.
Result<std::vector<CanvasGroupItem>> replace_group_items(db::DbConn& conn,
                                                         std::string_view project_id,
                                                         std::string_view group_id,
                                                         const std::vector<std::string>& node_ids);

// Ids, name and geometry checked before the lock; touches the canvas first, inserts the group
// (name trimmed) with its members and returns the stored group.
Result<CanvasGroup> create_canvas_group(db::Database& db, const NewCanvasGroup& group,
                                        const std::vector<std::string>& node_ids, std::int64_t now);

// Replaces name (trimmed), role (none clears it), geometry and stacking of the group with that
// id in that project. False, touching nothing, when there is no such group.
Result<bool> update_canvas_group(db::Database& db, const CanvasGroup& group, std::int64_t now);

// NotFound "canvas group <id>" when no group has the id.
Result<std::vector<CanvasGroupItem>> set_canvas_group_items(
    db::Database& db, std::string_view group_id, const std::vector<std::string>& node_ids,
    std::int64_t now);

// True when a group was deleted; its members stay on the canvas.
Result<bool> delete_canvas_group(db::Database& db, std::string_view group_id, std::int64_t now);

}  // namespace qv::core::canvas
