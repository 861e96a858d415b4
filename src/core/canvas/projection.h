// Stable ids and idempotent writers for the nodes and edges that generation and agent work
// project onto a canvas, and the two rules every edge must satisfy (the same rules the
// database trigger enforces, checked first so a bad edge gets a canvas error).
//
// Writers run on the caller's locked connection inside its transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/inputs.h"
#include "core/canvas/records.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

// prefix + ":" + a + ":" + b + ":" + c, parts taken as they are.
std::string stable_projection_id(std::string_view prefix, std::string_view a, std::string_view b,
                                 std::string_view c);

// NotFound "active creative thread <thread> in project <project>" unless the thread exists in
// that project and is not archived.
Result<void> require_active_thread(db::DbConn& conn, std::string_view project_id,
                                   std::string_view thread_id);

// New id: inserted through insert_canvas_node. Existing id with the same identity (project,
// thread, kind, asset, role): only the payload and updated_at change; the user's geometry, lock
// and hidden state stay. Another identity is refused.
Result<CanvasNode> upsert_projection_node(db::DbConn& conn, const NewCanvasNode& node,
                                          std::int64_t now);

// Existing id with the same six fields: nothing written. Other content: refused. New: both
// endpoints must exist in the edge's project and satisfy the two edge rules.
Result<void> upsert_projection_edge(db::DbConn& conn, const NewCanvasEdge& edge, std::int64_t now);

// Sets "status" in the card's payload and stamps updated_at with `now`; no card, no change.
Result<void> set_card_status(db::DbConn& conn, std::string_view node_id, std::string_view status,
                             std::int64_t now);
// The same for a prompt card of that project and thread only; false when there is none.
Result<bool> set_prompt_card_status(db::DbConn& conn, std::string_view node_id,
                                    std::string_view project_id, std::string_view thread_id,
                                    std::string_view status, std::int64_t now);

// Dates those of the cards `node_ids` that lie in the thread and whose payload text holds
// `member_a` or `member_b` (exact texts, never patterns) as created and updated at `created_at`,
// in one transaction. Each id is looked up by itself, so the cost does not grow with the thread.
Result<void> redate_thread_cards(db::DbConn& conn, std::string_view project_id,
                                 std::string_view thread_id,
                                 const std::vector<std::string>& node_ids,
                                 std::string_view member_a, std::string_view member_b,
                                 std::int64_t created_at);
// Deletes the card with that id when it lies in the thread, or in no thread of the thread's
// project.
Result<void> delete_thread_card(db::DbConn& conn, std::string_view node_id,
                                std::string_view thread_id);

bool edge_endpoints_allowed(CanvasEdgeKind kind, CanvasNodeKind from_kind,
                            std::optional<CanvasNodeRole> from_role, CanvasNodeKind to_kind,
                            std::optional<CanvasNodeRole> to_role);

// A reference asset may feed an input edge from any thread (or none); every other endpoint must
// lie in no thread or in the edge's thread.
bool edge_threads_allowed(const NewCanvasEdge& edge, const CanvasNode& from, const CanvasNode& to);

}  // namespace qv::core::canvas
