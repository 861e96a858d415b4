// The records every Virid OD request shares: the card's scope and linked visual profile, the
// delivery record `AgentDsDelivery` with its reply, and the atomic writer of every Virid OD file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/visual_profile/capsule.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::local_agents::virid_od {

// The canvas card that asks. Both ids parse as UUIDs in any standard text form.
struct WorkflowSessionScope {
  std::string project_id;
  std::string node_id;
};
// From {"projectId","nodeId"} (no other key) or [projectId, nodeId], both texts; nothing when
// malformed. The texts are not checked as UUIDs here (`new_card_session_id` does).
std::optional<WorkflowSessionScope> read_session_scope(const nlohmann::json& value);

struct WorkflowVisualProfile {
  std::string profile_id;
  std::int64_t version = 0;
};
// From {"profileId","version", ...} or [profileId, version]; nothing when malformed.
std::optional<WorkflowVisualProfile> read_visual_profile_arg(const nlohmann::json& value);

struct DeliveryImage {
  std::string path;
  std::optional<std::string> name;
};

struct DeliveryOutcome {
  std::optional<std::string> session_id;
  bool delivered = false;
  std::optional<std::string> notice;
};

struct AgentDsDelivery {
  std::uint64_t version = 1;
  std::string kind = "quorvelle-agent-ds-delivery";
  std::string created_at;
  std::optional<std::string> visual_profile_id;
  std::optional<visual_profile::VisualProfileCapsule> visual_profile;  // left out when empty
  std::string message;
  std::string text;
  std::vector<DeliveryImage> images;
  std::optional<DeliveryOutcome> delivery;       // null when empty
  std::optional<std::string> target_session_id;  // left out when empty
};

// Image paths paired with the names at the same position, each name trimmed of white space;
// null where the names run out or a name is blank.
AgentDsDelivery new_agent_ds_delivery(std::string message, std::string text,
                                      const std::vector<std::string>& image_paths,
                                      const std::vector<std::string>& image_names,
                                      std::optional<std::string> visual_profile_id,
                                      std::string created_at);

// The record as JSON, members in field order.
nlohmann::ordered_json agent_ds_delivery_json(const AgentDsDelivery& record);
// A record read back (request.json, pending/<id>.json); nothing when it does not read as one.
std::optional<AgentDsDelivery> read_agent_ds_delivery(const nlohmann::json& value);

// Writes `value` to `target` atomically: parent created, two-space indented JSON to the sibling
// "<name>.tmp", moved over the target. Failures are Other with the writer's texts.
Result<void> write_card_delivery(files::FileEnv& env, const std::filesystem::path& target,
                                 const nlohmann::ordered_json& value);
// The record in record file form through `write_card_delivery`.
Result<void> serialize_agent_ds_delivery(files::FileEnv& env, const std::filesystem::path& target,
                                         const AgentDsDelivery& record);

struct AgentDsDeliveryResult {
  std::string path;
  std::optional<std::string> session_id;
  std::optional<std::string> session_title;
  bool auto_delivered = false;
  std::optional<std::string> notice;
};
nlohmann::ordered_json agent_ds_delivery_result_json(const AgentDsDeliveryResult& result);
// Compact JSON, all five keys present.
std::string serialize_agent_ds_delivery_result(const AgentDsDeliveryResult& result);

}  // namespace qv::core::local_agents::virid_od
