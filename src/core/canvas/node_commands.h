// The changes the canvas screen makes to one card at a time. Each takes the database lock,
// runs in one deferred transaction that touches the canvas before it commits, and leaves the
// database as it was on any failure. "No such node" (nothing) touches nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/canvas/inputs.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// Touches the node's project canvas first, then insert_canvas_node (checks, replay, insert).
Result<CanvasNode> create_canvas_node(db::Database& db, const NewCanvasNode& node,
                                      std::int64_t now);

// Moves, resizes, re-stacks and (un)locks a visible node. Geometry is checked before the lock;
// a hidden node cannot be moved. Nothing when no node has the id.
Result<std::optional<CanvasNode>> update_canvas_node_layout(db::Database& db,
                                                            std::string_view node_id,
                                                            const CanvasNodeLayoutUpdate& layout,
                                                            std::int64_t now);

enum class NodeRemoval { kHidden, kDeleted };
constexpr auto json_enum_texts(NodeRemoval) {
  return std::array<std::string_view, 2>{"hidden", "deleted"};
}

// Whether taking the node off the canvas hides it or deletes its row: prompt and agent cards,
// result assets and references that record their execution are always hidden; notes and plain
// references are hidden while an edge touches them and deleted otherwise.
NodeRemoval removal_for(const CanvasNode& node, bool has_edges);

// Hides (a hidden node keeps its first hidden_at) or deletes the node as removal_for decides.
// Nothing when no node has the id.
Result<std::optional<NodeRemoval>> remove_canvas_node(db::Database& db, std::string_view node_id,
                                                      std::int64_t now);

// Makes the node visible again (a visible node only gets a new updated_at). The node must lie in
// `project_id`. Nothing when no node has the id.
Result<std::optional<CanvasNode>> restore_canvas_node(db::Database& db, std::string_view project_id,
                                                      std::string_view node_id, std::int64_t now);

// Replaces the payload of a visible note after checking it (before the lock) and linking the
// assets it refers to.
Result<CanvasNode> update_note_payload(db::Database& db, std::string_view node_id,
                                       std::string_view payload_json, std::int64_t now);

}  // namespace qv::core::canvas
