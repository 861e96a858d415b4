// The generation job record: the JSON payload of a `task_queue` row of kind "generation". The
// key names are read elsewhere straight out of the stored text, so they never change.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/creative_relation.h"
#include "core/generation/task_queue.h"
#include "core/visual_profile/capsule.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

using canvas::CreativeRelation;

// The video parameters a video job carries. Reading needs all four keys and refuses any other.
struct VideoOptions {
  // The generation mode, such as "text2video".
  std::string kind;
  std::string model_version;
  // Seconds.
  std::uint32_t duration = 0;
  std::string video_resolution;

  friend bool operator==(const VideoOptions&, const VideoOptions&) = default;

  static constexpr auto json_record =
      json::record({.name = "VideoOptions", .unknown_keys = json::UnknownKeys::kRefuse},
                   json::field("kind", &VideoOptions::kind),
                   json::field("model_version", &VideoOptions::model_version),
                   json::field("duration", &VideoOptions::duration),
                   json::field("video_resolution", &VideoOptions::video_resolution));
};

// The value a job stores in `video_options`: an object whose members come out in byte order of
// their keys wherever it is written (duration, kind, model_version, video_resolution).
nlohmann::json video_options_to_json(const VideoOptions& options);

// The states a job's own status names. Payloads of other releases may hold another text, which
// is kept as it is read and written back unchanged.
enum class JobStatus {
  kQueued,
  kRunning,
  kSubmitting,
  kQuerying,
  kDownloading,
  kIngesting,
  kDone,
  kFailed,
  kCancelled,
  kCancelledLocal,
};
constexpr auto json_enum_texts(JobStatus) {
  return std::array<std::string_view, 10>{"queued",      "running",        "submitting", "querying",
                                          "downloading", "ingesting",      "done",       "failed",
                                          "cancelled",   "cancelled_local"};
}
constexpr std::string_view enum_label(JobStatus) { return "job status"; }
inline std::string_view status_text(JobStatus s) { return json::enum_text(s); }

// Where a turn belongs: its session and conversation, its canvas thread and turn, what it
// continues, and its ratio. The page's request and the stored job both carry it, each under its
// own key names.
struct TurnPlacement {
  std::optional<std::string> session_id;
  std::optional<std::string> conversation_id;
  std::optional<std::string> thread_id;
  // The older name of the creative thread, kept for jobs of earlier releases.
  std::optional<std::string> creative_session_id;
  std::optional<std::string> turn_key;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_path;
  std::optional<CreativeRelation> creative_relation;
  std::optional<std::string> project_id;
  std::optional<std::string> ratio;

  friend bool operator==(const TurnPlacement&, const TurnPlacement&) = default;
};

struct GenJob : TurnPlacement {
  // Started by an agent workflow rather than the user; such jobs stay out of the job lists.
  bool internal_agent = false;
  std::string id;
  std::string media = "image";
  std::string provider;
  // The job's own status as stored; a finished row may still hold an active value here (the
  // row's status is the final word). Read and set through `known_status` and `set_status`.
  std::string status;
  std::string prompt;
  std::optional<std::string> applied_prompt;
  std::vector<std::string> references;
  // One entry per reference when the request named canvas nodes, none for a reference without.
  std::vector<std::optional<std::string>> reference_node_ids;
  std::optional<visual_profile::VisualProfileCapsule> visual_profile;
  std::optional<std::string> submit_id;
  // Whatever JSON value was stored; null reads as absent.
  std::optional<nlohmann::json> video_options;
  // Carried unchanged from reading to writing; null when missing.
  nlohmann::json turns;
  std::optional<std::string> error;
  std::optional<std::int64_t> queue_idx;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;

  // Nothing for a text outside JobStatus.
  std::optional<JobStatus> known_status() const { return json::enum_from_text<JobStatus>(status); }
  void set_status(JobStatus s) { status = std::string(status_text(s)); }

  friend bool operator==(const GenJob&, const GenJob&) = default;

  // The 28 keys in their stored order. Reading: an object only; unknown keys skipped; `id`,
  // `provider`, `status`, `prompt` and `created_at` required; null only where a value may be
  // absent (and for `turns`).
  static constexpr auto json_record = json::record(
      {.name = "GenJob", .array_form = false},
      json::field("internal_agent", &GenJob::internal_agent, json::kDefault),
      json::field("id", &GenJob::id), json::field("media", &GenJob::media, json::kDefault),
      json::field("provider", &GenJob::provider), json::field("status", &GenJob::status),
      json::field("prompt", &GenJob::prompt),
      json::field("applied_prompt", &GenJob::applied_prompt),
      json::field("references", &GenJob::references, json::kDefault),
      json::field("reference_node_ids", &GenJob::reference_node_ids, json::kDefault),
      json::field("session_id", &GenJob::session_id),
      json::field("conversation_id", &GenJob::conversation_id),
      json::field("thread_id", &GenJob::thread_id),
      json::field("creative_session_id", &GenJob::creative_session_id),
      json::field("turn_key", &GenJob::turn_key),
      json::field("parent_node_id", &GenJob::parent_node_id),
      json::field("parent_asset_path", &GenJob::parent_asset_path),
      json::field("creative_relation", &GenJob::creative_relation),
      json::field("project_id", &GenJob::project_id), json::field("ratio", &GenJob::ratio),
      json::field("visual_profile", &GenJob::visual_profile),
      json::field("submit_id", &GenJob::submit_id),
      json::field("video_options", &GenJob::video_options),
      json::field("turns", &GenJob::turns, json::kDefault), json::field("error", &GenJob::error),
      json::field("queue_idx", &GenJob::queue_idx), json::field("created_at", &GenJob::created_at),
      json::field("started_at", &GenJob::started_at),
      json::field("finished_at", &GenJob::finished_at));
};

// The payload text of a job: all 28 keys in record order, absent values as null, no white space,
// non-ASCII text as its UTF-8 bytes; members inside `video_options` and `turns` in byte order
// of their keys. Fails (Other "json: ...") only when a text is not valid UTF-8.
Result<std::string> serialize_gen_job_payload(const GenJob& job);

// The job held by a payload text: white space may surround the object, a key given twice or
// anything after it fails. The error is Other "json: " + the reader's message.
Result<GenJob> parse_gen_job_json(std::string_view text);

// The job of a row whose kind is exactly "generation" and whose payload reads; nothing
// otherwise (the reading error is dropped: such a row is simply not a job).
std::optional<GenJob> parse_generation_job(const TaskRow& row);

}  // namespace qv::core::generation
