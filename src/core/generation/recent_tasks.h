// The recent generation sessions of the generation panel: the newest finished generation jobs,
// each with its settings and the turns and reference pictures of its session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/generation/generation_details.h"
#include "core/visual_profile/capsule.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

struct RecentGenSession {
  std::string id;
  std::string media;
  std::optional<nlohmann::json> video_options;
  std::optional<std::string> submit_id;
  std::string provider;
  // The row's status: "done", "failed" or "cancelled".
  std::string status;
  std::string prompt;
  // The row's error text.
  std::optional<std::string> error;
  // The session whose history was found, else the job's own.
  std::optional<std::string> session_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> creative_session_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> project_id;
  std::optional<std::string> ratio;
  std::optional<visual_profile::VisualProfileCapsule> visual_profile;
  std::vector<std::string> references;
  std::vector<std::optional<std::string>> reference_node_ids;
  std::int64_t created_at = 0;
  std::vector<GenerationTurn> turns;
  // The session's references, or for a video job its own references resolved.
  std::vector<assets::AssetWithCaption> ref_assets;

  friend bool operator==(const RecentGenSession&, const RecentGenSession&) = default;

  // Every member always, absent values as null.
  static constexpr auto json_record = json::record(
      {.name = "RecentGenSession", .array_form = false}, json::field("id", &RecentGenSession::id),
      json::field("media", &RecentGenSession::media),
      json::field("video_options", &RecentGenSession::video_options),
      json::field("submit_id", &RecentGenSession::submit_id),
      json::field("provider", &RecentGenSession::provider),
      json::field("status", &RecentGenSession::status),
      json::field("prompt", &RecentGenSession::prompt),
      json::field("error", &RecentGenSession::error),
      json::field("session_id", &RecentGenSession::session_id),
      json::field("conversation_id", &RecentGenSession::conversation_id),
      json::field("thread_id", &RecentGenSession::thread_id),
      json::field("creative_session_id", &RecentGenSession::creative_session_id),
      json::field("turn_key", &RecentGenSession::turn_key),
      json::field("project_id", &RecentGenSession::project_id),
      json::field("ratio", &RecentGenSession::ratio),
      json::field("visual_profile", &RecentGenSession::visual_profile),
      json::field("references", &RecentGenSession::references),
      json::field("reference_node_ids", &RecentGenSession::reference_node_ids),
      json::field("created_at", &RecentGenSession::created_at),
      json::field("turns", &RecentGenSession::turns),
      json::field("ref_assets", &RecentGenSession::ref_assets));
};

// At most `limit` (30 when absent, clamped to 1..100) records, newest job first, taken from the
// newest 200 rows of `task_queue`: finished generation jobs that no agent started, cancelled ones
// only for video. A job's history that cannot be read is logged and left empty; only the row read
// and a video job's reference resolution fail the call. Locks per step, never across the walk.
// The generation records are read once for all jobs, not once per job.
Result<std::vector<RecentGenSession>> list_recent_tasks(
    db::Database& db, std::optional<std::int64_t> limit,
    const std::optional<std::filesystem::path>& annotations_folder);

namespace detail {
// The same list with each job's session looked up and each history read by its own search of
// every generation record: slow in a large library, kept as the reference the single pass of
// `list_recent_tasks` must agree with.
Result<std::vector<RecentGenSession>> list_recent_tasks_searching_per_job(
    db::Database& db, std::optional<std::int64_t> limit,
    const std::optional<std::filesystem::path>& annotations_folder);
}  // namespace detail

// The JSON array of the records, as the reply writes them.
nlohmann::ordered_json recent_gen_sessions_json(const std::vector<RecentGenSession>& sessions);

}  // namespace qv::core::generation
