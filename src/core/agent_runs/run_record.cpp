#include "core/agent_runs/run_record.h"

#include "db/database.h"
#include "db/row_read.h"
#include "support/json_parse.h"

namespace qv::core::agent_runs {
namespace {

std::vector<std::string> parse_id_list(const std::string& text) {
  auto parsed = json::parse_json(text);
  std::vector<std::string> ids;
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

}  // namespace

Result<CloudAgentRunRecord> read_cloud_agent_run_row(const db::Statement& row) {
  CloudAgentRunRecord r;
  r.run_id = QV_TRY(db::read_text(row, 0));
  r.conversation_id = QV_TRY(db::read_text(row, 1));
  r.skill_id = QV_TRY(db::read_text(row, 2));
  r.status = QV_TRY(db::read_text(row, 3));
  r.intent_prompt = QV_TRY(db::read_text(row, 4));
  // Both JSON texts are taken as stored: one that is not UTF-8 does not parse, and reads as empty
  // or null like any other that does not, instead of failing the row and with it a whole list.
  r.reference_asset_ids = parse_id_list(QV_TRY(db::read_text_bytes(row, 5)));
  r.project_id = QV_TRY(db::read_opt_text(row, 6));
  std::string snapshot_text = QV_TRY(db::read_text_bytes(row, 7));
  auto snapshot = json::parse_json(snapshot_text);
  r.snapshot = snapshot ? std::move(*snapshot) : nlohmann::json();
  r.snapshot_json = std::move(snapshot_text);
  r.feedback_action = QV_TRY(db::read_opt_text(row, 8));
  r.final_asset_id = QV_TRY(db::read_opt_text(row, 9));
  r.created_at = QV_TRY(db::read_i64(row, 10));
  r.updated_at = QV_TRY(db::read_i64(row, 11));
  r.thread_id = QV_TRY(db::read_opt_text(row, 12));
  r.creative_launch_id = QV_TRY(db::read_opt_text(row, 13));
  return r;
}

Result<CloudAgentRunRecord> load_cloud_agent_run(db::DbConn& conn, std::string_view run_id) {
  auto found =
      QV_TRY(db::query_first(conn, kCloudAgentRunByIdSql, read_cloud_agent_run_row, run_id));
  if (!found) return fail(AppError::db(DbError::no_rows()));
  return std::move(*found);
}

}  // namespace qv::core::agent_runs
