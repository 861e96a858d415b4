/*
 * Draws a stored run on its thread's canvas by writing database rows. project_agent_run is the
 * full path: place_agent_run writes the thread link, card, edge and status in one transaction, and
 * after that commit place_final_asset adds the picture in further steps. Card and edge ids are
 * derived from the launch id or the run id, so drawing a run again addresses the same rows. The
 * launch's prompt card must already exist, because the Agent card is positioned from it and the
 * edge starts there.
 */
#include "core/agent_runs/run_projection.h"

#include "core/agent_runs/artifact_pick.h"
#include "core/agent_runs/artifact_projection.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/assets/asset.h"
#include "core/canvas/inputs.h"
#include "core/canvas/nodes.h"
#include "core/canvas/projection.h"
#include "core/canvas/records.h"
#include "core/projects/projects.h"

namespace qv::core::agent_runs {
namespace {

using canvas::AgentGroupNodePayloadV1;
using canvas::canvas_error_from_text;
using canvas::CanvasEdgeKind;
using canvas::CanvasNodeKind;
using canvas::NewCanvasEdge;
using canvas::NewCanvasNode;
using canvas::require_active_thread;
using canvas::stable_projection_id;
using canvas::touch_project_canvas;
using canvas::upsert_projection_edge;
using canvas::upsert_projection_node;
using canvas::write_agent_group_payload_within_limit;

struct PromptSpot {
  double x, y;
  std::int64_t z;
};

// place_agent_run and mark_agent_prompt_failed both find the prompt card by this value, so
// changing an argument here would leave existing cards unfound.
std::string prompt_id_of(std::string_view launch_id) {
  return stable_projection_id("agent-prompt", launch_id, "0", "0");
}

// Places the card to the right of the prompt card and one layer above it: a prompt at x 100, y
// 200, z 3 gives x 432, y 182, z 4.
NewCanvasNode group_card(const std::string& id, std::string_view project_id,
                         std::string_view thread_id, const PromptSpot& prompt,
                         std::string payload_json) {
  NewCanvasNode n;
  n.id = id;
  n.project_id = std::string(project_id);
  n.thread_id = std::string(thread_id);
  n.kind = CanvasNodeKind::kAgentGroup;
  n.payload_json = std::move(payload_json);
  n.x = prompt.x + 332;
  n.y = prompt.y - 18;
  n.width = 286;
  n.height = 184;
  n.z_index = prompt.z + 1;
  return n;
}

// Keeps a run in one thread. The lookup is by run id alone: no row inserts the link, a row for
// this thread is left as it is with its first `created_at`, and a row for another thread is an
// error that ends the placement before its commit.
Result<void> link_run_to_thread(db::DbConn& conn, std::string_view thread_id,
                                std::string_view run_id, std::int64_t now) {
  auto linked = QV_TRY(conn.query_optional(
      "SELECT thread_id FROM thread_agent_links WHERE run_id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, run_id));
  if (!linked) {
    QV_TRY(conn.execute(
        "INSERT INTO thread_agent_links (thread_id,run_id,created_at) VALUES (?1,?2,?3)", thread_id,
        run_id, now));
  } else if (*linked != thread_id) {
    return fail(canvas_error_from_text("Agent Run already belongs to another thread"));
  }
  return {};
}

// The final asset after the placement committed: linked to the project and placed as the
// picked artifact. A final asset deleted meanwhile is not an error.
Result<void> place_final_asset(db::Database& db, const CloudAgentRunRecord& run) {
  // project_agent_run has already checked that both the final asset id and the project id
  // dereferenced here are set.
  auto asset = QV_TRY(assets::get_asset(db, *run.final_asset_id));
  if (!asset) return {};
  QV_TRY(projects::link_assets_to_project(db, *run.project_id, {asset->id}));
  // With no artifact picked the asset stays linked to the project but gets no card.
  auto picked = pick_layout_render_screenshots(run);
  if (!picked) return {};
  QV_TRY(project_agent_artifacts(db, run.run_id, picked->artifact_id, picked->role,
                                 static_cast<std::int64_t>(picked->position), *asset));
  return {};
}

}  // namespace

Result<void> place_agent_run(db::Database& db, std::string_view project_id,
                             std::string_view thread_id, std::string_view launch_id,
                             const AgentGroupNodePayloadV1& payload) {
  std::string payload_json = write_agent_group_payload_within_limit(payload);
  const std::int64_t now = db.clock().unix_seconds();
  const std::string prompt_id = prompt_id_of(launch_id);
  const std::string& run_id = payload.run_id;

  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(require_active_thread(conn, project_id, thread_id));
  // Project, thread and kind must match as well as the id, so a card with this id in another
  // thread counts as missing.
  auto prompt = QV_TRY(conn.query_optional(
      "SELECT x,y,z_index FROM canvas_nodes WHERE id=?1 AND project_id=?2 AND thread_id=?3 AND "
      "kind='prompt'",
      [](const db::Statement& s) {
        return PromptSpot{s.get_double(0), s.get_double(1), s.get_i64(2)};
      },
      prompt_id, project_id, thread_id));
  // repair_projection in run_queries.cpp recognises this error by its kind and the leading words
  // "agent prompt ", then recreates the launch's cards; rewording it would stop that repair.
  if (!prompt) return fail(AppError::not_found("agent prompt " + prompt_id));
  QV_TRY(link_run_to_thread(conn, thread_id, run_id, now));

  // Keyed by the run, not the launch, unlike the prompt card's id.
  const std::string group_id = stable_projection_id("agent-group", run_id, "0", "0");
  QV_TRY(upsert_projection_node(
      conn, group_card(group_id, project_id, thread_id, *prompt, std::move(payload_json)), now));
  NewCanvasEdge edge{stable_projection_id("agent-edge", run_id, "0", "run"),
                     std::string(project_id),
                     std::string(thread_id),
                     prompt_id,
                     group_id,
                     CanvasEdgeKind::kInput,
                     0};
  // Written after the Agent card, so both ends of the edge exist by now.
  QV_TRY(upsert_projection_edge(conn, edge, now));
  QV_TRY(canvas::set_card_status(conn, prompt_id, payload.status, now));
  QV_TRY(touch_project_canvas(conn, project_id, now));
  QV_TRY(conn.execute("UPDATE creative_threads SET updated_at=?2 WHERE id=?1", thread_id, now));
  QV_TRY(tx.commit());
  return {};
}

Result<void> project_agent_run(db::Database& db, const CloudAgentRunRecord& run) {
  if (!run.project_id || !run.thread_id || !run.creative_launch_id) return {};
  const AgentRunIdentity identity{run.run_id, run.conversation_id, run.skill_id, run.status};
  // The lock and transaction end inside this call, so a later failure in place_final_asset leaves
  // the placement committed.
  QV_TRY(place_agent_run(db, *run.project_id, *run.thread_id, *run.creative_launch_id,
                         agent_group_payload_from_run(identity, run.snapshot)));
  if (!run.final_asset_id) return {};
  return place_final_asset(db, run);
}

Result<bool> mark_agent_prompt_failed(db::Database& db, std::string_view thread_id,
                                      std::string_view launch_id) {
  const std::string prompt_id = prompt_id_of(launch_id);
  const std::int64_t now = db.clock().unix_seconds();
  auto conn = db.lock();
  // The project comes from the thread's row because the caller passes only thread and launch.
  auto project_id = QV_TRY(conn.query_optional(
      "SELECT project_id FROM creative_threads WHERE id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, thread_id));
  if (!project_id) return fail(AppError::not_found("creative thread " + std::string(thread_id)));
  return canvas::set_prompt_card_status(conn, prompt_id, *project_id, thread_id, "failed", now);
}

}  // namespace qv::core::agent_runs
