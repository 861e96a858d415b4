// The Virid OD chat: a message is queued as its own file in the inbox's pending folder before
// any contact with the agent-session service, then delivered and the outcome written back.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/local_agents/virid_od/records.h"
#include "core/visual_profile/capsule.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::local_agents::virid_od {

struct ChatArgs {
  std::string text;
  std::vector<std::string> images;
  std::optional<std::vector<std::string>> image_names;
  std::optional<std::string> visual_profile_id;
};

struct ChatDeps {
  std::filesystem::path app_data;
  files::FileEnv* env = nullptr;
  std::function<Result<visual_profile::VisualProfileCapsule>(const std::string&)> load_capsule;
  std::function<Result<void>()> dev_gate;   // agent_ds_dev_gate
  std::function<std::string()> now_text;    // RFC 3339 local time
  std::function<std::string()> queue_name;  // "<ms>-<ulid>.json"
};

struct QueuedChat {
  std::filesystem::path file;
  AgentDsDelivery record;
};

// Steps up to the queue file: gate, text and image limits, the profile's rule block, the record,
// <inbox>/archive created and <inbox>/pending/<ms>-<ulid>.json written.
Result<QueuedChat> queue_chat_message(const ChatDeps& deps, const ChatArgs& args);

// The outcome into the queue file (a failed write is only logged) and the reply.
AgentDsDeliveryResult finish_chat_delivery(files::FileEnv& env, QueuedChat& queued, bool delivered,
                                           std::optional<std::string> session_id,
                                           std::optional<std::string> session_title,
                                           std::optional<std::string> notice);

// "<ms>-<ulid>.json" for now.
std::string new_chat_queue_name();

}  // namespace qv::core::local_agents::virid_od
