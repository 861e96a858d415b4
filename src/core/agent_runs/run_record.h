// One stored cloud Agent run: a row of `cloud_agent_runs` with its snapshot parsed, and how a
// row is read. Reading only; the writers come with the run store.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::db {
class DbConn;
class Statement;
}  // namespace qv::db

namespace qv::core::agent_runs {

struct CloudAgentRunRecord {
  std::string run_id;
  std::string conversation_id;
  std::string skill_id;
  std::string status;
  std::string intent_prompt;
  std::vector<std::string> reference_asset_ids;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_launch_id;
  std::optional<std::string> feedback_action;
  std::optional<std::string> final_asset_id;
  nlohmann::json snapshot;  // null when the stored text is not JSON
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // The exact stored `snapshot_json` text of a record read from the database; a later
  // conditional update compares against it. Absent in records built in memory.
  std::optional<std::string> snapshot_json;

  // The run JSON the commands answer with (serialize_cloud_agent_run); declared for the pages'
  // types.
  using R = CloudAgentRunRecord;
  static constexpr auto json_record = json::record(
      {.name = "CloudAgentRun"}, json::field("runId", &R::run_id),
      json::field("conversationId", &R::conversation_id), json::field("skillId", &R::skill_id),
      json::field("status", &R::status), json::field("intentPrompt", &R::intent_prompt),
      json::field("referenceAssetIds", &R::reference_asset_ids),
      json::field("projectId", &R::project_id), json::field("threadId", &R::thread_id),
      json::field("creativeLaunchId", &R::creative_launch_id),
      json::field("snapshot", &R::snapshot), json::field("feedbackAction", &R::feedback_action),
      json::field("finalAssetId", &R::final_asset_id), json::field("createdAt", &R::created_at),
      json::field("updatedAt", &R::updated_at));
};

// The SELECT of one run by id; `read_cloud_agent_run_row` maps its columns in this order.
inline constexpr std::string_view kCloudAgentRunByIdSql =
    "SELECT run_id, conversation_id, skill_id, status, intent_prompt, reference_asset_ids, "
    "project_id, snapshot_json, feedback_action, final_asset_id, created_at, updated_at, "
    "thread_id, creative_launch_id FROM cloud_agent_runs WHERE run_id=?1";

// Required texts and times must have their storage class (a Db error otherwise); a reference
// list or snapshot that does not parse, text that is not UTF-8 included, reads as empty / null
// (the snapshot's stored bytes are kept in `snapshot_json`).
Result<CloudAgentRunRecord> read_cloud_agent_run_row(const db::Statement& row);

// The run, or the database's no-rows error. The caller holds the lock.
Result<CloudAgentRunRecord> load_cloud_agent_run(db::DbConn& conn, std::string_view run_id);

}  // namespace qv::core::agent_runs
