// Starting a new cloud agent run: every new run is a unified run (skill
// `quorvelle-unified-agent` on the runtime `vantrel`). The start checks the whole request
// before it reads a picture, draws or sends anything; prepares the reference pictures one at a
// time; writes the input manifest once (the same bytes are hashed and uploaded); draws the launch
// on the thread; creates the run, stores it as "uploading", uploads the manifest and pictures to
// the signed slots of the reply, enqueues it, stores it as "queued" and refreshes it once. Each
// failure cleans up after itself as far as the run got.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_runs/agent_run_function.h"
#include "core/agent_runs/run_record.h"
#include "core/agent_runs/start_request.h"
#include "core/canvas/agent_launch.h"
#include "core/visual_profile/capsule.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

inline constexpr std::string_view kUnifiedAgentSkill = "quorvelle-unified-agent";
inline constexpr std::string_view kUnifiedAgentSkillVersion = "0.1.0";
inline constexpr std::string_view kUnifiedAgentRuntime = "vantrel";
inline constexpr std::size_t kMaxUnifiedManifestBytes = 65536;
inline constexpr std::int64_t kUnifiedDefaultBudget = 30;

// One reference picture of an input manifest.
struct ReferenceManifestEntry {
  std::string artifact_id;  // a new lower-case UUIDv4
  std::string token;        // "@图" + ordinal
  std::uint64_t ordinal = 0;
  std::string mime;  // "image/jpeg"
  std::uint64_t bytes = 0;
  std::string sha256;
};

// One entry per prepared picture, ordinals from 1, each with a new artifact id.
std::vector<ReferenceManifestEntry> format_image_ref_list(const std::vector<std::string>& images);

struct UnifiedManifestFields {
  std::string goal;
  std::optional<AgentTextRewrite> text_rewrite;
  std::vector<ReferenceManifestEntry> references;
  std::optional<std::string> ratio;
  HtmlLayoutOptions html_output;
  std::optional<visual_profile::VisualProfileCapsule> capsule;
};

// The manifest's compact bytes, members in their fixed order; optional members that do not
// apply are left out, never null.
std::string build_unified_agent_manifest(const UnifiedManifestFields& fields);

// "desktop-unified-agent-" + the launch id, or none without a launch; the second makes a new
// ULID in place of a missing key.
std::optional<std::string> unified_agent_idempotency_key(
    const std::optional<std::string>& launch_id);
std::string unified_agent_idempotency_key_or_new(std::optional<std::string> key);

// The reply's `conversationId` text; Cloud "创建统一 Agent Run 未返回 conversationId" else.
Result<std::string> require_unified_conversation_id(const nlohmann::json* conversation_id);

// Sends one event to every window; a failed emit is the sink's business.
using AgentEventSink = std::function<void(std::string_view event, const nlohmann::json& payload)>;
// Announces a run on "creative://changed" when it has a project and a thread.
void emit_cloud_agent_decision(const AgentEventSink& emit, const CloudAgentRunRecord& run);

struct AgentLaunchRequest {
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::string prompt;
  std::string provider;
  std::optional<std::string> ratio;
  std::optional<visual_profile::VisualProfileCapsule> capsule;
  std::vector<std::string> reference_asset_ids;
  std::vector<CloudAgentReferenceRequest> references;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_id;
};
// Draws the launch under a new ULID and returns its input; none without a project or thread.
Result<std::optional<canvas::ProjectAgentLaunchInput>> create_agent_launch(
    db::Database& db, const AgentLaunchRequest& request);

struct UploadingRun {
  nlohmann::json create_reply;
  std::string run_id;
  std::string conversation_id;
  std::string skill_id;
  std::string skill_version;
  std::optional<std::string> agent_runtime;
  std::string intent_prompt;
  std::vector<std::string> reference_asset_ids;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> launch_id;
  std::optional<canvas::ProjectAgentLaunchInput> launch;
  std::int64_t default_budget = kUnifiedDefaultBudget;
};
// The run's first row ("uploading") through the run upsert, then announced.
Result<CloudAgentRunRecord> record_uploading_agent_run(db::Database& db, const AgentEventSink& emit,
                                                       const UploadingRun& run);

// What a start needs beyond the library: the agent-run function, the preparation of one
// reference picture (the JPEG bytes to upload, made off the task) and the events.
using PrepareReference =
    std::function<boost::asio::awaitable<Result<std::string>>(std::filesystem::path)>;
struct AgentStartPeers {
  AgentRunFunction& cloud;
  PrepareReference prepare;
  AgentEventSink emit;
};

struct UnifiedStartRequest {
  std::string intent_prompt;
  std::vector<CloudAgentReferenceRequest> references;
  std::optional<std::string> ratio;
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> visual_profile_id;
  HtmlLayoutOptions html_options;
  std::optional<AgentTextRewrite> text_rewrite;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_id;
};

boost::asio::awaitable<Result<CloudAgentRunRecord>> start_unified_agent_run(
    db::Database& db, AgentStartPeers peers, UnifiedStartRequest request);

// The start command's body: skill, runtime, owner, reference count and output options are
// settled first (nothing read or written before), then the unified start.
boost::asio::awaitable<Result<CloudAgentRunRecord>> start_cloud_agent_run(db::Database& db,
                                                                          AgentStartPeers peers,
                                                                          CloudAgentStartArgs args);

}  // namespace qv::core::agent_runs
