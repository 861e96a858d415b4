/*
 * Puts an ingested artifact on the canvas in two committed steps and returns the card's node id.
 * place_card finds the run's thread and project, then its group node, and writes card, edge and
 * touch times in one transaction. record_mapping then ties the artifact to its asset and that node
 * id, and refuses to change a tie already made. Node and edge ids are built from the run and
 * artifact ids alone, so a repeated call addresses the same card and edge. The link row and the
 * group node must exist beforehand, or nothing is written.
 */
#include "core/agent_runs/artifact_projection.h"

#include "core/canvas/generation_placement.h"
#include "core/canvas/inputs.h"
#include "core/canvas/payloads.h"
#include "core/canvas/projection.h"
#include "core/canvas/records.h"

namespace qv::core::agent_runs {
namespace {

// Where the run belongs: its linked thread and the project that thread is in. Both go into the
// card, the edge and the group lookup.
struct ThreadLink {
  std::string thread_id;
  std::string project_id;
};

// The group's position and stacking order, from which the card's own are derived.
struct GroupSpot {
  double x, y;
  std::int64_t z;
};

// A stored mapping row. Either id may be null, which record_mapping treats as free to fill.
struct ArtifactRow {
  std::string run_id;
  std::optional<std::string> asset_id;
  std::optional<std::string> node_id;
};

canvas::NewCanvasNode artifact_card(const std::string& id, const ThreadLink& link,
                                    const GroupSpot& group, std::string_view run_id,
                                    std::string_view artifact_id, bool final_role,
                                    std::int64_t index, const assets::Asset& asset) {
  const auto snapshot = canvas::asset_snapshot_from_asset(asset);
  canvas::AssetNodePayloadV1 payload;
  payload.snapshot = snapshot;
  payload.execution = canvas::AssetExecutionRefV1{std::nullopt, std::nullopt, std::string(run_id),
                                                  std::string(artifact_id)};
  canvas::NewCanvasNode n;
  n.id = id;
  n.project_id = link.project_id;
  n.thread_id = link.thread_id;
  n.kind = canvas::CanvasNodeKind::kAsset;
  n.asset_id = asset.id;
  n.role = final_role ? canvas::CanvasNodeRole::kFinal : canvas::CanvasNodeRole::kIntermediate;
  n.payload_json = canvas::serialize_asset_node_payload(payload);
  // The first card starts 358 right of the group's x and each later one 218 further: index 2 gives
  // group.x + 794. Cards are 190 wide, so 28 stays free between neighbours.
  n.x = static_cast<double>(index) * 218 + (group.x + 358);
  n.y = group.y;
  n.width = 190;
  n.height = canvas::asset_card_height(snapshot.width, snapshot.height);
  // Above the group and above the cards before it: a group at z 4 gives index 2 the z 7.
  n.z_index = group.z + index + 1;
  n.position_locked = false;
  return n;
}

Result<std::string> place_card(db::Database& db, std::string_view run_id,
                               std::string_view artifact_id, std::string_view role,
                               std::int64_t index, const assets::Asset& asset) {
  const std::int64_t now = db.clock().unix_seconds();
  auto conn = db.lock();
  // Declared after conn, so on an early return it is destroyed first, while conn is still held.
  auto tx = QV_TRY(conn.transaction());
  auto link = QV_TRY(conn.query_optional(
      "SELECT l.thread_id,t.project_id FROM thread_agent_links l JOIN creative_threads t ON "
      "t.id=l.thread_id WHERE l.run_id=?1",
      [](const db::Statement& s) {
        return ThreadLink{s.get_text(0), s.get_text(1)};
      },
      run_id));
  if (!link) return fail(AppError::not_found("Agent Run canvas link " + std::string(run_id)));
  // Has to be built from the same parts as when the group node was stored, since the group is
  // looked up by this id.
  const std::string group_id = canvas::stable_projection_id("agent-group", run_id, "0", "0");
  // Project, thread and kind must match as well as the id, so a group that sits in another thread
  // counts as not found.
  auto group = QV_TRY(conn.query_optional(
      "SELECT x,y,z_index FROM canvas_nodes WHERE id=?1 AND project_id=?2 AND thread_id=?3 AND "
      "kind='agent_group'",
      [](const db::Statement& s) {
        return GroupSpot{s.get_double(0), s.get_double(1), s.get_i64(2)};
      },
      group_id, link->project_id, link->thread_id));
  if (!group) return fail(AppError::not_found("Agent group " + group_id));

  const bool final_role = is_final_artifact_role(role);
  // The index is left out of the id, so an artifact that moves within the visible list keeps its
  // card.
  const std::string node_id =
      canvas::stable_projection_id("agent-artifact", run_id, "0", artifact_id);
  QV_TRY(canvas::upsert_projection_node(
      conn, artifact_card(node_id, *link, *group, run_id, artifact_id, final_role, index, asset),
      now));
  canvas::NewCanvasEdge edge{
      canvas::stable_projection_id("agent-edge", run_id, "0",
                                   "artifact-" + std::string(artifact_id)),
      link->project_id,
      link->thread_id,
      group_id,
      node_id,
      final_role ? canvas::CanvasEdgeKind::kProduced : canvas::CanvasEdgeKind::kAgentStep,
      index};
  QV_TRY(canvas::upsert_projection_edge(conn, edge, now));
  QV_TRY(canvas::touch_project_canvas(conn, link->project_id, now));
  QV_TRY(
      conn.execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", link->thread_id, now));
  QV_TRY(tx.commit());
  return node_id;
}

Result<void> record_mapping(db::Database& db, std::string_view run_id, std::string_view artifact_id,
                            const std::string& asset_id, const std::string& node_id) {
  const std::int64_t now = db.clock().unix_seconds();
  auto conn = db.lock();
  // Takes SQLite's write lock before the row is read, so no other writer can add or fill it
  // between the SELECT and the write that depends on it.
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  auto row = QV_TRY(conn.query_optional(
      "SELECT run_id,asset_id,node_id FROM cloud_agent_artifact_assets WHERE artifact_id=?1",
      [](const db::Statement& s) {
        return ArtifactRow{s.get_text(0), s.get_opt_text(1), s.get_opt_text(2)};
      },
      artifact_id));
  if (!row) {
    QV_TRY(conn.execute(
        "INSERT INTO cloud_agent_artifact_assets (run_id,artifact_id,asset_id,node_id,created_at) "
        "VALUES (?1,?2,?3,?4,?5)",
        run_id, artifact_id, asset_id, node_id, now));
  } else {
    // The row was found by artifact id alone, so one held by another run is refused here. A null
    // asset or node id passes; a set one must equal the new value.
    if (row->run_id != run_id || (row->asset_id && *row->asset_id != asset_id) ||
        (row->node_id && *row->node_id != node_id)) {
      return fail(AppError::other("Agent artifact " + std::string(artifact_id) +
                                  " local projection cannot change after ingest"));
    }
    // COALESCE keeps an id that is set and fills a null one, so repeating the call with the same
    // ids changes nothing.
    QV_TRY(
        conn.execute("UPDATE cloud_agent_artifact_assets SET asset_id=COALESCE(asset_id,?3),"
                     "node_id=COALESCE(node_id,?4) WHERE run_id=?1 AND artifact_id=?2",
                     run_id, artifact_id, asset_id, node_id));
  }
  QV_TRY(tx.commit());
  return {};
}

}  // namespace

bool is_final_artifact_role(std::string_view role) {
  return role == "final" || role == "final_result" || role == "viewport_screenshot" ||
         role == "full_page_screenshot";
}

Result<std::string> project_agent_artifacts(db::Database& db, std::string_view run_id,
                                            std::string_view artifact_id, std::string_view role,
                                            std::int64_t index, const assets::Asset& asset) {
  return project_agent_artifacts(db, run_id, artifact_id, role, index, asset, artifact_id);
}

Result<std::string> project_agent_artifacts(db::Database& db, std::string_view run_id,
                                            std::string_view artifact_id, std::string_view role,
                                            std::int64_t index, const assets::Asset& asset,
                                            std::string_view mapping_id) {
  // The card is committed before the mapping is tried. If the mapping is refused, the caller gets
  // the error but card and edge stay on the canvas.
  std::string node_id = QV_TRY(place_card(db, run_id, artifact_id, role, index, asset));
  QV_TRY(record_mapping(db, run_id, mapping_id, asset.id, node_id));
  return node_id;
}

}  // namespace qv::core::agent_runs
