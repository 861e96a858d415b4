#include "core/agent_runs/run_queries.h"

#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/run_projection.h"
#include "core/agent_runs/run_store.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/canvas/agent_launch.h"
#include "db/row_read.h"
#include "support/json_members.h"
#include "support/json_parse.h"
#include "support/log.h"

namespace qv::core::agent_runs {
namespace {

constexpr std::string_view kListRunsSql =
    "SELECT run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
    "project_id, snapshot_json, feedback_action, final_asset_id, created_at, updated_at, "
    "thread_id, creative_launch_id FROM cloud_agent_runs ORDER BY created_at DESC, rowid DESC "
    "LIMIT ?1";

// The same rows with the snapshot's text last and an empty object in its place, so that reading
// a row does not parse it.
constexpr std::string_view kListRunsUnparsedSql =
    "SELECT run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
    "project_id, '{}', feedback_action, final_asset_id, created_at, updated_at, thread_id, "
    "creative_launch_id, snapshot_json FROM cloud_agent_runs ORDER BY created_at DESC, rowid DESC "
    "LIMIT ?1";

auto logger() { return log::logger("core::agent_runs"); }

bool missing_prompt_card(const AppError& e) {
  return e.kind() == AppError::Kind::NotFound && e.text().starts_with("agent prompt ");
}

Result<void> repair_projection(db::Database& db, const CloudAgentRunRecord& run) {
  auto projected = project_agent_run(db, run);
  if (projected || !missing_prompt_card(projected.error())) return projected;
  auto launch = read_project_agent_launch(run.snapshot);
  if (!launch) return projected;
  QV_TRY(canvas::create_agent_launch_nodes(db, *launch));
  return project_agent_run(db, run);
}

bool needs_checkpoint(const CloudAgentRunRecord& run) {
  if (!is_accepted_success(run) || !run.final_asset_id || !all_visible_artifacts_downloaded(run) ||
      !compute_agent_ingest_fingerprint(run)) {
    return false;
  }
  const auto* checkpoint = member(run.snapshot, kAgentIngestSnapshotKey);
  return !checkpoint || !read_agent_ingest_checkpoint(run, *checkpoint);
}

// Whether recover_listed_agent_runs may read or change the run's snapshot: it redraws runs on a
// canvas, and needs_checkpoint reads further only for a succeeded run with a final picture.
bool recovery_reads_snapshot(const CloudAgentRunRecord& run) {
  return (run.thread_id && run.creative_launch_id) ||
         (run.status == "succeeded" && run.final_asset_id);
}

Result<CloudAgentRunRecord> read_listed_run(const db::Statement& row) {
  auto run = QV_TRY(read_cloud_agent_run_row(row));
  std::string text = QV_TRY(db::read_text_bytes(row, 14));
  // A snapshot that is a JSON object is written out as stored and read by nothing else here: its
  // text is checked without building it, and the empty object stands in for it. Anything else
  // is parsed as list_cloud_agent_runs parses it.
  bool parse = recovery_reads_snapshot(run);
  if (!parse) {
    auto checked = json::parse_json_members(text, {});
    parse = !checked || !checked->is_object();
  }
  if (parse) {
    auto snapshot = json::parse_json(text);
    run.snapshot = snapshot ? std::move(*snapshot) : nlohmann::json();
  }
  run.snapshot_json = std::move(text);
  return run;
}

}  // namespace

Result<std::vector<CloudAgentRunRecord>> list_cloud_agent_runs(db::Database& db,
                                                               std::int64_t limit) {
  auto conn = db.lock();
  return db::query_rows(conn, kListRunsSql, read_cloud_agent_run_row, limit);
}

void recover_listed_agent_runs(db::Database& db, std::vector<CloudAgentRunRecord>& runs) {
  for (auto& run : runs) {
    if (run.thread_id && run.creative_launch_id) {
      if (auto repaired = repair_projection(db, run); !repaired) {
        logger()->warn(
            "failed to recover local creative projection for agent run run_id={} error={}",
            run.run_id, format_app_error(repaired.error()));
      }
    }
    if (!needs_checkpoint(run)) continue;
    if (auto recovered = recover_agent_ingest_checkpoint(db, run)) {
      run = std::move(*recovered);
    } else {
      logger()->warn("failed to recover local Agent ingest checkpoint run_id={} error={}",
                     run.run_id, format_app_error(recovered.error()));
    }
  }
}

Result<std::string> list_cloud_agent_runs_text(db::Database& db, std::int64_t limit) {
  std::vector<CloudAgentRunRecord> runs;
  {
    auto conn = db.lock();
    runs = QV_TRY(db::query_rows(conn, kListRunsUnparsedSql, read_listed_run, limit));
  }
  recover_listed_agent_runs(db, runs);
  auto written = write_stored_cloud_agent_runs(runs);
  if (!written) return fail(AppError::other(std::move(written).error()));
  return std::move(*written);
}

}  // namespace qv::core::agent_runs
