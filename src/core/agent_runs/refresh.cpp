/*
 * Takes a stored run, asks the cloud for its current state, merges the reply and writes the result
 * only if the row has not changed since it was read. The write hands back the row as it now
 * stands, and that row is the base for a second attempt or for projection. Projection comes next
 * and then the ingest checkpoint, which works on a freshly loaded row in its own immediate
 * transaction. Each database step takes the lock for itself, so none may be called while the
 * caller holds it.
 */
#include "core/agent_runs/refresh.h"

#include <algorithm>

#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/display_state.h"
#include "core/agent_runs/run_projection.h"
#include "core/agent_runs/run_store.h"
#include "core/agent_runs/snapshot_records.h"

namespace qv::core::agent_runs {
namespace {

// Parameters 2 to 6 are the new values, 7 to 14 the ones read earlier. Nullable columns are
// compared with IS because `=` against NULL is never true and such a row would never match.
constexpr std::string_view kCasUpdateSql =
    "UPDATE cloud_agent_runs SET status=?2,snapshot_json=?3,feedback_action=?4,final_asset_id=?5,"
    "updated_at=?6 WHERE run_id=?1 AND status=?7 AND snapshot_json=?8 AND feedback_action IS ?9 "
    "AND final_asset_id IS ?10 AND updated_at=?11 AND project_id IS ?12 AND thread_id IS ?13 AND "
    "creative_launch_id IS ?14";
// Yields 1 or 0. The node must lie in the same project and thread as the run, and the asset must
// be a member of that project, so a mapping row alone is not enough.
constexpr std::string_view kPlacedSql =
    "SELECT EXISTS(SELECT 1 FROM cloud_agent_artifact_assets mapping JOIN assets asset ON "
    "asset.id=mapping.asset_id JOIN canvas_nodes node ON node.id=mapping.node_id JOIN "
    "project_assets member ON member.asset_id=mapping.asset_id AND member.project_id=?3 WHERE "
    "mapping.run_id=?1 AND mapping.artifact_id=?2 AND node.project_id=?3 AND node.thread_id=?4)";

// Starts from a copy of the stored row, so whatever the reply does not carry, such as the project,
// thread and final asset, keeps its stored value.
Result<CloudAgentRunRecord> candidate_from_reply(const CloudAgentRunRecord& stored,
                                                 nlohmann::json reply, std::int64_t now) {
  const auto* run = member(reply, "run");
  const auto* status = run ? member(*run, "status") : nullptr;
  if (!status || !status->is_string()) {
    return fail(AppError::cloud("Agent 响应缺少 Run 状态"));
  }
  CloudAgentRunRecord candidate = stored;
  // The kept text belongs to the old snapshot; left in place it would disagree with the one set
  // below.
  candidate.snapshot_json.reset();
  candidate.status = status->get<std::string>();
  // Any other value, or none, leaves the stored action alone.
  if (const auto* action = member(*run, "result_feedback_action");
      action && action->is_string() && (*action == "accept" || *action == "retry")) {
    candidate.feedback_action = action->get<std::string>();
  }
  candidate.snapshot = std::move(reply);
  candidate.updated_at = now;
  return candidate;
}

struct CasOutcome {
  bool updated = false;
  CloudAgentRunRecord row;
};

// The conditional write: the stored columns as they were read, the snapshot as its exact text.
Result<CasOutcome> write_if_unchanged(db::Database& db, const CloudAgentRunRecord& stored,
                                      const CloudAgentRunRecord& merged,
                                      const CloudAgentRunRecord& candidate) {
  const std::string text = serialize_snapshot(merged.snapshot);
  // The SQL compares text, so the text as read is preferred; serializing again is the fallback for
  // a record without it.
  const std::string stored_text =
      stored.snapshot_json ? *stored.snapshot_json : serialize_snapshot(stored.snapshot);
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  const auto changed =
      QV_TRY(conn.execute(kCasUpdateSql, merged.run_id, merged.status, text, merged.feedback_action,
                          merged.final_asset_id, merged.updated_at, stored.status, stored_text,
                          stored.feedback_action, stored.final_asset_id, stored.updated_at,
                          stored.project_id, stored.thread_id, stored.creative_launch_id));
  // Read back in the same transaction whether or not the update matched. If two refreshes read
  // updated_at 100 and the first writes 105, the second changes 0 rows and gets the first one's
  // row here.
  auto row = QV_TRY(load_cloud_agent_run(conn, merged.run_id));
  QV_TRY(check_cloud_agent_run_identity(row, candidate));
  QV_TRY(tx.commit());
  return CasOutcome{changed == 1, std::move(row)};
}

}  // namespace

boost::asio::awaitable<Result<CloudAgentRunRecord>> refresh_cloud_agent_run(db::Database& db,
                                                                            AgentRunFunction& cloud,
                                                                            std::string run_id) {
  CloudAgentRunRecord stored;
  {
    // The block ends the lock's scope before the co_await below.
    auto conn = db.lock();
    auto loaded = load_cloud_agent_run(conn, run_id);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    stored = std::move(*loaded);
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    nlohmann::json body = {{"action", "get"}, {"runId", run_id}};
    auto reply = co_await cloud.call(std::move(body), "读取 Agent Run 失败");
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto candidate = candidate_from_reply(stored, std::move(*reply), db.clock().unix_seconds());
    if (!candidate) co_return std::unexpected(std::move(candidate).error());
    // A finished run whose status the cloud now reports differently is projected as stored, with
    // nothing written. The same terminal status goes on, so a newer snapshot can still be merged.
    if (is_terminal_status(stored.status) && candidate->status != stored.status) {
      co_return project_cloud_agent_run(db, stored);
    }
    if (auto same = check_cloud_agent_run_identity(stored, *candidate); !same) {
      co_return std::unexpected(std::move(same).error());
    }
    auto merged = merge_agent_ingest_checkpoint(stored, *candidate);
    if (!merged) co_return std::unexpected(std::move(merged).error());
    auto outcome = write_if_unchanged(db, stored, *merged, *candidate);
    if (!outcome) co_return std::unexpected(std::move(outcome).error());
    if (outcome->updated) co_return project_cloud_agent_run(db, outcome->row);
    // Another writer got there first: its terminal status stands; else one more `get`.
    const bool other_terminal =
        is_terminal_status(outcome->row.status) && outcome->row.status != candidate->status;
    if (other_terminal || attempt == 2) co_return project_cloud_agent_run(db, outcome->row);
    // The second attempt must compare against the winner's row; with the old one its write would
    // fail again.
    stored = std::move(outcome->row);
  }
  // Not reached, since the second attempt returns on every path.
  co_return fail(AppError::other("unreachable"));
}

Result<CloudAgentRunRecord> project_cloud_agent_run(db::Database& db,
                                                    const CloudAgentRunRecord& run) {
  // Goes first because the recovery looks for the artifacts' canvas nodes; if it fails, no
  // checkpoint is tried.
  QV_TRY(project_agent_run(db, run));
  return recover_agent_ingest_checkpoint(db, run);
}

Result<bool> all_visible_artifacts_placed(db::DbConn& conn, const CloudAgentRunRecord& run) {
  if (!run.project_id || !run.thread_id) return false;
  // One unplaced artifact settles the answer; a run with no visible artifacts counts as placed.
  for (const auto& v : read_run_display_state(run)) {
    const auto placed = QV_TRY(conn.query_value<std::int64_t>(kPlacedSql, run.run_id, v.artifact_id,
                                                              *run.project_id, *run.thread_id));
    if (placed != 1) return false;
  }
  return true;
}

Result<CloudAgentRunRecord> recover_agent_ingest_checkpoint(db::Database& db,
                                                            const CloudAgentRunRecord& run) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  // The conditions below are tested on this row, not on the caller's copy, which may be out of
  // date.
  auto row = QV_TRY(load_cloud_agent_run(conn, run.run_id));
  QV_TRY(check_cloud_agent_run_identity(row, run));
  // Moves the row out, so it may only be used as the final return.
  auto done = [&]() -> Result<CloudAgentRunRecord> {
    QV_TRY(tx.commit());
    return std::move(row);
  };
  // A checkpoint that still reads as valid for this row is kept, with its original completedAt.
  if (const auto* checkpoint = member(row.snapshot, kAgentIngestSnapshotKey);
      checkpoint && read_agent_ingest_checkpoint(row, *checkpoint)) {
    return done();
  }
  const auto fingerprint = compute_agent_ingest_fingerprint(row);
  if (!fingerprint) return done();
  if (!is_accepted_success(row) || !row.final_asset_id || !all_visible_artifacts_downloaded(row)) {
    return done();
  }
  if (!QV_TRY(all_visible_artifacts_placed(conn, row))) return done();
  // Indexing a JSON array or string by key would throw.
  if (!row.snapshot.is_object()) {
    return fail(AppError::other("Agent snapshot must be a JSON object"));
  }
  const std::int64_t now = db.clock().unix_seconds();
  row.snapshot[std::string(kAgentIngestSnapshotKey)] =
      nlohmann::json{{"completedAt", now}, {"fingerprint", *fingerprint}, {"schemaVersion", 1}};
  // Keeps the time from going backwards: with 1000 stored and a clock at 990 it stays 1000, while
  // completedAt is 990.
  row.updated_at = std::max(row.updated_at, now);
  QV_TRY(store_cloud_agent_snapshot(conn, row));
  auto stored = QV_TRY(load_cloud_agent_run(conn, run.run_id));
  QV_TRY(tx.commit());
  return stored;
}

}  // namespace qv::core::agent_runs
