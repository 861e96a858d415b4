// The arguments of a generation turn as the page sends them, the diagnostics attempt that
// receipts them, and their validation: what a turn may ask for before anything is recorded.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/canvas/creative_relation.h"
#include "core/generation/gen_job.h"
#include "core/provider_traits.h"
#include "core/visual_profile/capsule.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

// The camelCase arguments of `codex_create_image`, read in the order of the record below. Every
// member the page may leave out is optional (absent and null alike), defaults included, so that
// the diagnostics receipt can tell "not sent" from "sent as the default". The turn's placement
// comes in among them: `creativeSessionId` is accepted and not used, and `creativeRelation` is a
// text or an object with that single key (value null); any other word is refused.
struct CreateImageArgs : TurnPlacement {
  std::string prompt;
  std::optional<std::string> prompt_raw;
  std::optional<std::vector<std::string>> dimension_sources;
  // Required, may be empty.
  std::vector<std::string> reference_images;
  // Index-aligned with `reference_images`; null where a reference has no node.
  std::optional<std::vector<std::optional<std::string>>> reference_node_ids;
  std::optional<bool> exact_references;
  std::optional<std::string> media;
  // An object or the array of its four fields.
  std::optional<VideoOptions> video_options;
  std::optional<std::uint32_t> count;
  std::optional<bool> transparent;
  std::optional<std::string> provider;
  std::optional<std::string> visual_profile_id;
  std::string job_id;
  std::optional<std::string> anchor_session_id;
  std::optional<std::string> retry_anchor_node_id;
  std::optional<bool> internal_agent;
  std::optional<std::string> diagnostic_id;

  friend bool operator==(const CreateImageArgs&, const CreateImageArgs&) = default;

  using A = CreateImageArgs;
  static constexpr auto json_record = json::record(
      {.name = "CreateImageArgs", .array_form = false}, json::field("prompt", &A::prompt),
      json::field("promptRaw", &A::prompt_raw),
      json::field("dimensionSources", &A::dimension_sources),
      json::field("referenceImages", &A::reference_images),
      json::field("referenceNodeIds", &A::reference_node_ids),
      json::field("exactReferences", &A::exact_references), json::field("media", &A::media),
      json::field("videoOptions", &A::video_options), json::field("count", &A::count),
      json::field("transparent", &A::transparent), json::field("sessionId", &A::session_id),
      json::field("ratio", &A::ratio), json::field("provider", &A::provider),
      json::field("projectId", &A::project_id),
      json::field("visualProfileId", &A::visual_profile_id), json::field("jobId", &A::job_id),
      json::field("conversationId", &A::conversation_id),
      json::field("anchorSessionId", &A::anchor_session_id), json::field("threadId", &A::thread_id),
      json::field("creativeSessionId", &A::creative_session_id),
      json::field("turnKey", &A::turn_key), json::field("parentNodeId", &A::parent_node_id),
      json::field("parentAssetPath", &A::parent_asset_path),
      json::field("creativeRelation", &A::creative_relation),
      json::field("retryAnchorNodeId", &A::retry_anchor_node_id),
      json::field("internalAgent", &A::internal_agent),
      json::field("diagnosticId", &A::diagnostic_id));
};

// What a provider id is, for validation, continuation and prompt wording, as the table of
// engines tells.
struct ProviderClasses {
  // Absent, or an id of the Codex engine.
  bool codex = false;
  // An id of the Dreamina engine, its alias included.
  bool dreamina = false;
  // The Dreamina engine's own id: only that one makes videos and creates a provider later.
  bool dreamina_own_id = false;
  // An id of the cloud.
  bool cloud = false;
  // An id of the cloud's Seedance video models.
  bool seedance = false;
  // Dreamina ids, and cloud ids for image requests.
  bool multi_capable = false;

  friend bool operator==(const ProviderClasses&, const ProviderClasses&) = default;
};

ProviderClasses classify_provider(const ProviderTable& providers,
                                  const std::optional<std::string>& provider, bool video);

inline constexpr std::string_view kVideoReferenceInImageText =
    "图片生成不能使用视频文件作为参考，请切换即梦视频多模态模式或选择图片";

// One engine that runs as a recorded job, as validation classifies it.
struct JobEngineLimits {
  std::string engine;
  // The provider id a request names it by; for Seedance the prefix a resolution completes.
  std::string provider;
  std::vector<std::string> media;
  std::uint32_t max_images = 1;
  bool transparent = false;
  using L = JobEngineLimits;
  static constexpr auto json_record = json::record(
      {.name = "JobEngineLimits"}, json::field("engine", &L::engine),
      json::field("provider", &L::provider), json::field("media", &L::media),
      json::field("max_images", &L::max_images), json::field("transparent", &L::transparent));
};

// What validation and the reference check refuse for every job, with the texts the user reads.
struct GenerationJobLimits {
  std::vector<JobEngineLimits> engines;
  std::string media_text;
  std::string video_engine_text;
  std::string video_options_text;
  std::string video_count_text;
  std::string max_images_text;
  std::string single_image_text;
  std::string transparent_text;
  std::string thread_text;
  std::string video_reference_text;
  using L = GenerationJobLimits;
  static constexpr auto json_record =
      json::record({.name = "GenerationJobLimits"}, json::field("engines", &L::engines),
                   json::field("media_text", &L::media_text),
                   json::field("video_engine_text", &L::video_engine_text),
                   json::field("video_options_text", &L::video_options_text),
                   json::field("video_count_text", &L::video_count_text),
                   json::field("max_images_text", &L::max_images_text),
                   json::field("single_image_text", &L::single_image_text),
                   json::field("transparent_text", &L::transparent_text),
                   json::field("thread_text", &L::thread_text),
                   json::field("video_reference_text", &L::video_reference_text));
};
// The engines come from the table, in its order.
GenerationJobLimits generation_job_limits(const ProviderTable& providers);

// The receipt of the request: exactly the 18 request keys, values as received, absent ones null,
// `videoOptions` in its stored form. Members come out in byte order of their keys.
nlohmann::json diagnostic_request(const CreateImageArgs& args);

// The attempt id of the request: `diagnosticId` when the page opened one, else a new attempt
// recorded here. Its errors are the command's. Blocking.
Result<std::string> open_generation_attempt(db::Database& db, const CreateImageArgs& args);

// A request that passed validation, with what the later steps need of it.
struct ValidatedRequest {
  CreateImageArgs args;
  // The given `turnKey` or a new ULID; names the turn from here on.
  std::string turn_key;
  // "image" or "video".
  std::string media;
  // As asked (1 when absent); 0 behaves as 1.
  std::uint32_t count = 1;
  bool transparent = false;
  ProviderClasses classes;
  // The stored job's capsule when the job exists, else the one `visualProfileId` names.
  std::optional<visual_profile::VisualProfileCapsule> capsule;
  // The prompt with the capsule's rules added, or the prompt unchanged.
  std::string applied_prompt;

  bool video() const { return media == "video"; }
};

// Moves the attempt to phase "validation" (with the references as given), then checks the
// request in a fixed order; each refusal is an Other error with the user's text. Database,
// diagnostics and profile errors pass on unchanged. Nothing is recorded but the phase. Blocking;
// each read holds the database lock for its own statement.
Result<ValidatedRequest> validate_generation_request(db::Database& db,
                                                     const ProviderTable& providers,
                                                     std::string_view attempt_id,
                                                     CreateImageArgs args);

}  // namespace qv::core::generation
