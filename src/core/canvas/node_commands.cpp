/*
 * Carries out single-card edits: create, lay out, remove, restore and rewrite a note. Apart from
 * creation, each command loads the node inside its transaction, tests whether the edit is allowed,
 * writes, touches the project's canvas and commits. Checks that need just the arguments come
 * before the lock where the command makes them itself. Because the lock is declared before the
 * transaction, an early return ends the transaction first and releases the lock afterwards.
 */
#include "core/canvas/node_commands.h"

#include <fmt/format.h>

#include "core/canvas/nodes.h"

namespace qv::core::canvas {
namespace {

// The node as stored now; the transaction made it, so its absence is a broken invariant.
Result<CanvasNode> reread(db::DbConn& conn, std::string_view node_id) {
  auto node = QV_TRY(get_canvas_node(conn, node_id));
  if (!node) return fail(AppError::not_found(fmt::format("canvas node {}", node_id)));
  return std::move(*node);
}

// Reads the payload afresh through the shared validator. One that does not validate counts as
// recording no execution, so removal_for then goes by the edges alone.
bool records_execution(const CanvasNode& node) {
  auto payload = validate_node_payload(CanvasNodeKind::kAsset, node.payload_json);
  if (!payload) return false;
  const auto* asset = std::get_if<AssetNodePayloadV1>(&*payload);
  return asset && asset->execution.has_value();
}

}  // namespace

Result<CanvasNode> create_canvas_node(db::Database& db, const NewCanvasNode& node,
                                      std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(touch_project_canvas(conn, node.project_id, now));
  auto stored = QV_TRY(insert_canvas_node(conn, node, now));
  QV_TRY(tx.commit());
  return stored;
}

Result<std::optional<CanvasNode>> update_canvas_node_layout(db::Database& db,
                                                            std::string_view node_id,
                                                            const CanvasNodeLayoutUpdate& l,
                                                            std::int64_t now) {
  // The UPDATE below writes the values as given, so this is what keeps zero, negative or
  // non-finite sizes out of the row.
  QV_TRY(validate_geometry(l.x, l.y, l.width, l.height));
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto node = QV_TRY(get_canvas_node(conn, node_id));
  if (!node) return std::nullopt;
  if (node->hidden_at) {
    return fail(canvas_error(fmt::format("hidden canvas node {} cannot be moved", node_id)));
  }
  QV_TRY(conn.execute(
      "UPDATE canvas_nodes SET x=?2,y=?3,width=?4,height=?5,z_index=?6,position_locked=?7,"
      "updated_at=?8 WHERE id=?1",
      node_id, l.x, l.y, l.width, l.height, l.z_index, l.position_locked, now));
  QV_TRY(touch_project_canvas(conn, node->project_id, now));
  // Read again before the commit, so the caller gets the row with its new updated_at, and a failed
  // read still undoes the move.
  auto stored = QV_TRY(reread(conn, node_id));
  QV_TRY(tx.commit());
  return stored;
}

// Example: a plain reference with one edge leaves the switch by break and is hidden; with no edge
// it is deleted. A prompt is hidden in both cases.
NodeRemoval removal_for(const CanvasNode& node, bool has_edges) {
  switch (node.kind) {
    case CanvasNodeKind::kPrompt:
    case CanvasNodeKind::kAgentGroup:
      return NodeRemoval::kHidden;
    case CanvasNodeKind::kAsset:
      // An asset with no role also differs from kReference, so it is hidden. The payload is parsed
      // only for references.
      if (node.role != CanvasNodeRole::kReference || records_execution(node)) {
        return NodeRemoval::kHidden;
      }
      break;
    case CanvasNodeKind::kNote:
      break;
  }
  return has_edges ? NodeRemoval::kHidden : NodeRemoval::kDeleted;
}

Result<std::optional<NodeRemoval>> remove_canvas_node(db::Database& db, std::string_view node_id,
                                                      std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto node = QV_TRY(get_canvas_node(conn, node_id));
  if (!node) return std::nullopt;
  // Looks at both ends, so a node that is only the target of an edge also counts as connected.
  const bool has_edges = QV_TRY(conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM canvas_edges WHERE from_node_id=?1 OR to_node_id=?1)", node_id));
  const NodeRemoval removal = removal_for(*node, has_edges);
  if (removal == NodeRemoval::kHidden) {
    // COALESCE keeps the first time: a node hidden at 100 and removed again at 200 has hidden_at
    // 100 and updated_at 200.
    QV_TRY(conn.execute(
        "UPDATE canvas_nodes SET hidden_at=COALESCE(hidden_at,?2),updated_at=?2 WHERE id=?1",
        node_id, now));
  } else {
    QV_TRY(conn.execute("DELETE FROM canvas_nodes WHERE id=?1", node_id));
  }
  // The project id comes from the copy loaded earlier, so it is still at hand after the row is
  // deleted.
  QV_TRY(touch_project_canvas(conn, node->project_id, now));
  QV_TRY(tx.commit());
  return removal;
}

Result<std::optional<CanvasNode>> restore_canvas_node(db::Database& db, std::string_view project_id,
                                                      std::string_view node_id, std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto node = QV_TRY(get_canvas_node(conn, node_id));
  if (!node) return std::nullopt;
  // The id alone finds the node, so without this test a page could restore a card of a project it
  // does not show.
  if (node->project_id != project_id) {
    return fail(canvas_error_from_text("restore node crosses projects"));
  }
  QV_TRY(conn.execute("UPDATE canvas_nodes SET hidden_at=NULL,updated_at=?2 WHERE id=?1", node_id,
                      now));
  QV_TRY(touch_project_canvas(conn, project_id, now));
  auto stored = QV_TRY(reread(conn, node_id));
  QV_TRY(tx.commit());
  return stored;
}

Result<CanvasNode> update_note_payload(db::Database& db, std::string_view node_id,
                                       std::string_view payload_json, std::int64_t now) {
  // A note can be large, so it is parsed and checked here while other users of the database are
  // not yet held up.
  if (auto payload = validate_node_payload(CanvasNodeKind::kNote, payload_json); !payload) {
    return fail(to_app_error(payload.error()));
  }
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto node = QV_TRY(get_canvas_node(conn, node_id));
  if (!node) return fail(canvas_error_from_text("note not found"));
  // The payload was checked by the note rules; written to a card of another kind it would not fit
  // that kind's reader.
  if (node->hidden_at || node->kind != CanvasNodeKind::kNote) {
    return fail(canvas_error_from_text("only visible notes can be edited"));
  }
  // Needs the node's project, hence its place inside the transaction. The asset links it adds are
  // undone if the update after it fails.
  QV_TRY(validate_note_asset_refs(conn, node->project_id, payload_json, now));
  QV_TRY(conn.execute("UPDATE canvas_nodes SET payload_json=?2,updated_at=?3 WHERE id=?1", node_id,
                      payload_json, now));
  QV_TRY(touch_project_canvas(conn, node->project_id, now));
  auto stored = QV_TRY(get_canvas_node(conn, node_id));
  if (!stored) return fail(canvas_error_from_text("note not found"));
  QV_TRY(tx.commit());
  return std::move(*stored);
}

}  // namespace qv::core::canvas
