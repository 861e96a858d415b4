// Smart refinement runs of the script agent: the stored run, its first checkpoint, how a worker
// step's reply becomes the stored run, and the reads of the run commands. The worker itself is
// called by the commands between these steps; no lock is held across it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/visual_profile/capsule.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::local_agents::script_agent {

inline constexpr std::string_view kSmartRefinement = "smart-refinement";
inline constexpr std::size_t kMaxCheckpointBytes = 262144;

struct LocalAgentRun {
  std::string id;
  std::string skill_id;
  std::string target_asset_id;
  std::string status;
  std::string phase;
  nlohmann::json checkpoint;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  static constexpr auto json_record = json::record(
      {.name = "LocalAgentRun"}, json::field("id", &LocalAgentRun::id),
      json::field("skill_id", &LocalAgentRun::skill_id),
      json::field("target_asset_id", &LocalAgentRun::target_asset_id),
      json::field("status", &LocalAgentRun::status), json::field("phase", &LocalAgentRun::phase),
      json::field("checkpoint", &LocalAgentRun::checkpoint),
      json::field("created_at", &LocalAgentRun::created_at),
      json::field("updated_at", &LocalAgentRun::updated_at));
};

struct StartRequest {
  std::string asset_id;
  std::string goal;
  std::optional<std::string> visual_profile_id;
};

// What a start hands to the worker: the new run's id, its creation second and the step's input.
struct PreparedStart {
  std::string run_id;
  std::int64_t created_at = 0;
  nlohmann::json worker_input;  // {"checkpoint": <first checkpoint>}
};

struct StartDeps {
  // load_confirmed_visual_profile_capsule by id.
  std::function<Result<visual_profile::VisualProfileCapsule>(const std::string&)> load_capsule;
  // A new ULID (upper-case Crockford base32).
  std::function<std::string()> new_ulid;
};

// Checks of a start in their order (goal, asset, caption, profile), then the id, the time and the
// first checkpoint. Reads only.
Result<PreparedStart> prepare_local_agent_start(db::Database& db, const StartDeps& deps,
                                                const StartRequest& request);

// A stored run with the checkpoint text as read, which a resume's store compares against.
struct StoredRun {
  LocalAgentRun run;
  std::string checkpoint_text;
};

// The run by id; Db "Query returned no rows" when there is none.
Result<StoredRun> read_local_agent_run(db::Database& db, std::string_view run_id);

// The worker input of a resume step. A null `tool_result` is not sent.
Result<nlohmann::json> resume_worker_input(const StoredRun& stored, std::optional<bool> approval,
                                           const nlohmann::json& tool_result);

// A worker reply as the run: "status" and "phase" must be strings; `updated_at` is `now`.
Result<LocalAgentRun> build_local_agent_run(std::string id, std::string target_asset_id,
                                            nlohmann::json reply, std::int64_t created_at,
                                            std::int64_t now);

// Upserts the run. With `expected_checkpoint` the row is only changed while its stored
// checkpoint text still equals it, so of two overlapping resumes from one checkpoint only the
// first stores; the other fails with "Agent Run 已被其他操作更新，请刷新后重试".
Result<void> save_local_agent_run(db::Database& db, const LocalAgentRun& run,
                                  const std::optional<std::string>& expected_checkpoint = {});

// The newest smart refinement run of the asset, or nothing.
Result<std::optional<LocalAgentRun>> latest_local_agent_run(db::Database& db,
                                                            std::string_view asset_id);

// The id of an asset whose stored path equals `store_path` exactly, or nothing.
Result<std::optional<std::string>> find_asset_id_by_store_path(db::Database& db,
                                                               std::string_view store_path);

}  // namespace qv::core::local_agents::script_agent
