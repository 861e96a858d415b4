// What a new agent run is started with: the reference pictures, the preference capsule (read
// and not used), the HTML output options and the text to rewrite, as the start command reads
// them, and the three pure checks the start applies before it prepares anything. Refusals are
// plain (Other) errors whose text the pages show as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/visual_profile/preference_capsule.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::agent_runs {

struct CloudAgentReferenceRequest {
  std::optional<std::string> node_id;
  std::string asset_id;
  // How the intent names the picture, with or without a leading "@".
  std::optional<std::string> prompt_token;

  friend bool operator==(const CloudAgentReferenceRequest&,
                         const CloudAgentReferenceRequest&) = default;
  using R = CloudAgentReferenceRequest;
  static constexpr auto json_record = json::record(
      {.name = "CloudAgentReferenceRequest"}, json::field("nodeId", &R::node_id),
      json::field("assetId", &R::asset_id), json::field("promptToken", &R::prompt_token));
};

using visual_profile::PreferenceCapsule;

struct HtmlLayoutOptions {
  std::uint32_t viewport_width = 0;
  std::uint32_t viewport_height = 0;
  std::uint8_t device_scale_factor = 0;
  std::string capture_mode;
  std::optional<std::uint32_t> slice_height;
  std::optional<std::uint32_t> overlap;
  std::string background;

  friend bool operator==(const HtmlLayoutOptions&, const HtmlLayoutOptions&) = default;
  using R = HtmlLayoutOptions;
  static constexpr auto json_record = json::record(
      {.name = "HtmlLayoutOptions"}, json::field("viewportWidth", &R::viewport_width),
      json::field("viewportHeight", &R::viewport_height),
      json::field("deviceScaleFactor", &R::device_scale_factor),
      json::field("captureMode", &R::capture_mode), json::field("sliceHeight", &R::slice_height),
      json::field("overlap", &R::overlap), json::field("background", &R::background));
};

struct AgentTextRewrite {
  std::string source;

  friend bool operator==(const AgentTextRewrite&, const AgentTextRewrite&) = default;
  static constexpr auto json_record =
      json::record({.name = "AgentTextRewrite", .unknown_keys = json::UnknownKeys::kRefuse},
                   json::field("source", &AgentTextRewrite::source));
};

// The arguments of `cloud_agent_start`, read by key in this order.
struct CloudAgentStartArgs {
  std::string intent_prompt;
  std::vector<CloudAgentReferenceRequest> references;
  std::optional<std::string> ratio;
  std::optional<std::string> project_id;
  // Read and not used: every new run asks for the cloud's image provider.
  std::optional<std::string> image_provider;
  // Read and not used.
  std::optional<PreferenceCapsule> preference_capsule;
  std::optional<std::string> visual_profile_id;
  std::optional<std::string> skill_id;
  std::optional<std::string> agent_runtime;
  std::optional<HtmlLayoutOptions> html_options;
  std::optional<AgentTextRewrite> text_rewrite;
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_id;

  using R = CloudAgentStartArgs;
  static constexpr auto json_record = json::record(
      {.name = "CloudAgentStartArgs", .array_form = false},
      json::field("intentPrompt", &R::intent_prompt), json::field("references", &R::references),
      json::field("ratio", &R::ratio), json::field("projectId", &R::project_id),
      json::field("imageProvider", &R::image_provider),
      json::field("preferenceCapsule", &R::preference_capsule),
      json::field("visualProfileId", &R::visual_profile_id), json::field("skillId", &R::skill_id),
      json::field("agentRuntime", &R::agent_runtime), json::field("htmlOptions", &R::html_options),
      json::field("textRewrite", &R::text_rewrite), json::field("threadId", &R::thread_id),
      json::field("parentNodeId", &R::parent_node_id),
      json::field("parentAssetId", &R::parent_asset_id));
};

// The options a text rewrite gets when the page sends none: the whole page, opaque, 900 by 700
// at scale 1.
HtmlLayoutOptions default_text_rewrite_options();

// Nothing asked (absent or blank): none. One of "1:1", "3:4", "4:3", "2:3", "3:2", "16:9",
// "9:16" after trimming: that text. Else "Agent 画面比例无效".
Result<std::optional<std::string>> normalize_agent_ratio(const std::optional<std::string>& ratio);

// The trimmed intent (1 to 4000 characters, else "Agent 意图须为 1–4000 个字符") with each
// reference's "@token" replaced by "@图" + its position, longest token first.
Result<std::string> validate_agent_intent(const std::string& prompt,
                                          const std::vector<CloudAgentReferenceRequest>& refs);

// The options unchanged when valid; the first failing rule's text otherwise.
Result<HtmlLayoutOptions> validate_html_layout_options(HtmlLayoutOptions options);

}  // namespace qv::core::agent_runs
