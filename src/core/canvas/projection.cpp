/*
 * Writes canvas nodes and edges under ids built from fixed parts, so that replaying the same work
 * finds the rows it made before instead of adding new ones. A node replay may change only the
 * payload, an edge replay must match the stored edge, and a clash is an error. Edges look up both
 * endpoints, so the nodes have to be written first. The status, date and delete functions change
 * rows by direct SQL and do not call validate_node_payload. Only redate_thread_cards opens a
 * transaction here.
 */
#include "core/canvas/projection.h"

#include <fmt/format.h>

#include "core/canvas/nodes.h"
#include "db/row_read.h"

namespace qv::core::canvas {
namespace {

using K = CanvasNodeKind;
using Role = CanvasNodeRole;

// A missing role matches nothing, so an asset without a role fails wherever a role is asked for.
bool role_in(std::optional<Role> role, std::initializer_list<Role> allowed) {
  if (!role) return false;
  for (Role r : allowed) {
    if (*role == r) return true;
  }
  return false;
}

const std::string kEdgeByIdSql =
    "SELECT " + std::string(kCanvasEdgeColumns) + " FROM canvas_edges WHERE id=?1";

}  // namespace

// Replays find stored rows by this exact text, so changing the format would cut them off from
// existing rows. The parts are not escaped: "a:b" with "c" joins to the same text as "a" with
// "b:c", so distinct ids rely on parts without colons.
std::string stable_projection_id(std::string_view prefix, std::string_view a, std::string_view b,
                                 std::string_view c) {
  std::string id;
  id.reserve(prefix.size() + a.size() + b.size() + c.size() + 3);
  id.append(prefix).append(":").append(a).append(":").append(b).append(":").append(c);
  return id;
}

// An unknown thread, a thread of another project and an archived one all give the same NotFound.
Result<void> require_active_thread(db::DbConn& conn, std::string_view project_id,
                                   std::string_view thread_id) {
  const bool active = QV_TRY(conn.query_value<bool>(
      "SELECT EXISTS(SELECT 1 FROM creative_threads WHERE id=?1 AND project_id=?2 AND "
      "archived_at IS NULL)",
      thread_id, project_id));
  if (!active) {
    return fail(AppError::not_found(
        fmt::format("active creative thread {} in project {}", thread_id, project_id)));
  }
  return {};
}

// Position and size are neither compared nor updated, so a replay with other geometry leaves the
// node where it is.
Result<CanvasNode> upsert_projection_node(db::DbConn& conn, const NewCanvasNode& n,
                                          std::int64_t now) {
  auto existing = QV_TRY(get_canvas_node(conn, n.id));
  if (!existing) return insert_canvas_node(conn, n, now);
  if (existing->project_id != n.project_id || existing->thread_id != n.thread_id ||
      existing->kind != n.kind || existing->asset_id != n.asset_id || existing->role != n.role) {
    return fail(canvas_error(
        fmt::format("stable projection node id {} replayed with different identity", n.id)));
  }
  // This path does not go through insert_canvas_node and its checks, so the new payload must be
  // validated before the update.
  if (auto payload = validate_node_payload(existing->kind, n.payload_json); !payload) {
    return fail(to_app_error(payload.error()));
  }
  QV_TRY(conn.execute("UPDATE canvas_nodes SET payload_json=?2,updated_at=?3 WHERE id=?1", n.id,
                      n.payload_json, now));
  auto stored = QV_TRY(get_canvas_node(conn, n.id));
  if (!stored) return fail(AppError::not_found("canvas node " + n.id));
  return std::move(*stored);
}

Result<void> upsert_projection_edge(db::DbConn& conn, const NewCanvasEdge& e, std::int64_t now) {
  auto existing = QV_TRY(db::query_first(conn, kEdgeByIdSql, map_canvas_edge_row, e.id));
  if (existing) {
    // created_at is left out of the comparison, so a replay at a later time still counts as the
    // same edge.
    if (existing->project_id == e.project_id && existing->thread_id == e.thread_id &&
        existing->from_node_id == e.from_node_id && existing->to_node_id == e.to_node_id &&
        existing->kind == e.kind && existing->ordinal == e.ordinal) {
      return {};
    }
    return fail(canvas_error(
        fmt::format("stable projection edge id {} replayed with different content", e.id)));
  }
  auto from = QV_TRY(get_canvas_node(conn, e.from_node_id));
  if (!from) return fail(AppError::not_found("canvas node " + e.from_node_id));
  auto to = QV_TRY(get_canvas_node(conn, e.to_node_id));
  if (!to) return fail(AppError::not_found("canvas node " + e.to_node_id));
  if (from->project_id != e.project_id || to->project_id != e.project_id ||
      !edge_threads_allowed(e, *from, *to) ||
      !edge_endpoints_allowed(e.kind, from->kind, from->role, to->kind, to->role)) {
    return fail(canvas_error_from_text("invalid project/thread projection edge"));
  }
  QV_TRY(conn.execute(
      "INSERT INTO canvas_edges (id,project_id,thread_id,from_node_id,to_node_id,kind,ordinal,"
      "created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
      e.id, e.project_id, e.thread_id, e.from_node_id, e.to_node_id, to_text(e.kind), e.ordinal,
      now));
  return {};
}

// The role decides between similar edges: from an agent group to an asset, kOutput passes only as
// kProduced, kIntermediate only as kAgentStep, and kFinal as either.
bool edge_endpoints_allowed(CanvasEdgeKind kind, CanvasNodeKind from_kind,
                            std::optional<CanvasNodeRole> from_role, CanvasNodeKind to_kind,
                            std::optional<CanvasNodeRole> to_role) {
  switch (kind) {
    case CanvasEdgeKind::kInput:
      return (from_kind == K::kAsset || from_kind == K::kPrompt) &&
             (to_kind == K::kPrompt || to_kind == K::kAgentGroup);
    case CanvasEdgeKind::kProduced:
      return (from_kind == K::kPrompt || from_kind == K::kAgentGroup) && to_kind == K::kAsset &&
             role_in(to_role, {Role::kOutput, Role::kFinal});
    case CanvasEdgeKind::kContinued:
    case CanvasEdgeKind::kRetry:
    case CanvasEdgeKind::kBranch:
      return from_kind == K::kAsset &&
             role_in(from_role, {Role::kOutput, Role::kIntermediate, Role::kFinal}) &&
             to_kind == K::kPrompt;
    case CanvasEdgeKind::kAgentStep:
      return from_kind == K::kAgentGroup && to_kind == K::kAsset &&
             role_in(to_role, {Role::kIntermediate, Role::kFinal});
  }
  return false;
}

bool edge_threads_allowed(const NewCanvasEdge& e, const CanvasNode& from, const CanvasNode& to) {
  // An asset of thread t1 may be the input of a prompt in t2, with the edge itself belonging to
  // t2. Endpoints without a thread pass for any edge.
  const bool from_exempt = e.kind == CanvasEdgeKind::kInput && from.kind == K::kAsset;
  if (!from_exempt && from.thread_id && *from.thread_id != e.thread_id) return false;
  return !to.thread_id || *to.thread_id == e.thread_id;
}

Result<void> set_card_status(db::DbConn& conn, std::string_view node_id, std::string_view status,
                             std::int64_t now) {
  // json_set adds a missing key, so the node must be a prompt or agent group: the strict asset and
  // note readers refuse a status key. An unknown id changes nothing and still succeeds.
  QV_TRY(conn.execute(
      "UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status',?2),updated_at=?3 "
      "WHERE id=?1",
      node_id, status, now));
  return {};
}

Result<bool> set_prompt_card_status(db::DbConn& conn, std::string_view node_id,
                                    std::string_view project_id, std::string_view thread_id,
                                    std::string_view status, std::int64_t now) {
  const auto changed = QV_TRY(conn.execute(
      "UPDATE canvas_nodes SET payload_json=json_set(payload_json,'$.status',?2),updated_at=?3 "
      "WHERE id=?1 AND project_id=?4 AND thread_id=?5 AND kind='prompt'",
      node_id, status, now, project_id, thread_id));
  // False means that no prompt node with this id exists in the given project and thread.
  return changed > 0;
}

Result<void> redate_thread_cards(db::DbConn& conn, std::string_view project_id,
                                 std::string_view thread_id,
                                 const std::vector<std::string>& node_ids,
                                 std::string_view member_a, std::string_view member_b,
                                 std::int64_t created_at) {
  auto tx = QV_TRY(conn.transaction());
  for (const auto& id : node_ids) {
    // instr looks for plain text anywhere in the payload, not for a JSON field, so the members
    // must be spelled as compact JSON has them: "job_id":"j1" matches, but not with a space after
    // the colon. Ids that do not match are skipped without an error.
    QV_TRY(conn.execute(
        "UPDATE canvas_nodes SET created_at=?2,updated_at=?2 WHERE id=?6 AND project_id=?1 AND "
        "thread_id=?3 AND (instr(payload_json,?4)>0 OR instr(payload_json,?5)>0)",
        project_id, created_at, thread_id, member_a, member_b, id));
  }
  QV_TRY(tx.commit());
  return {};
}

Result<void> delete_thread_card(db::DbConn& conn, std::string_view node_id,
                                std::string_view thread_id) {
  // A card without a thread needs the IS NULL branch, because comparing NULL with = is never true;
  // it is then matched through the project of the thread. For an unknown thread the subquery gives
  // NULL, so no such card is deleted.
  QV_TRY(conn.execute(
      "DELETE FROM canvas_nodes WHERE id=?1 AND (thread_id=?2 OR (thread_id IS NULL AND "
      "project_id=(SELECT project_id FROM creative_threads WHERE id=?2)))",
      node_id, thread_id));
  return {};
}

}  // namespace qv::core::canvas
