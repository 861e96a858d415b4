// Pieces that the generation projection shares with the Agent launch: the checks of a parent
// card and of a continuation card, the grid layout of new reference cards around their anchor,
// and the move of a new prompt card beside the cards that feed it. All run inside a transaction
// their caller opened while holding the database lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// The checked parent card: in the project and thread, visible, an output, intermediate or final
// asset card.
Result<CanvasNode> check_parent_node(db::DbConn& conn, std::string_view project_id,
                                     std::string_view thread_id, std::string_view parent_node_id);

// The one visible output, intermediate or final card of the asset in the thread; none when there
// is none; a canvas error when there are two or more.
Result<std::optional<std::string>> find_continuation_node(db::DbConn& conn,
                                                          std::string_view project_id,
                                                          std::string_view thread_id,
                                                          std::string_view asset_id);

// Lays the new reference cards out in rows of three, 230 apart, from 40 below the anchor's base
// point, skipping cells that come within 32 of a visible card (not new, not grouped) or a group.
// With `prefer_agent_card` the base point is the bottom-left of the Agent card fed by the anchor,
// or (anchor.x + 332, anchor.y - 18 + 184) without one; otherwise the anchor's bottom-left.
Result<void> place_new_reference_cards(db::DbConn& conn, std::string_view project_id,
                                       std::string_view anchor_node_id,
                                       const std::vector<std::string>& new_reference_ids,
                                       bool prefer_agent_card);

// Moves a new prompt card 72 to the right of the visible cards that feed it (a grouped card
// counts as its group) and down below whatever occupies its 620 x 184 band. No feeding card:
// nothing moves.
Result<void> stack_prompt_beside_sources(db::DbConn& conn, std::string_view project_id,
                                         std::string_view prompt_node_id,
                                         const std::vector<std::string>& new_reference_ids);

}  // namespace qv::core::canvas
