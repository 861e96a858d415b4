// The start of a Virid OD card run up to the hand-over to a transport: argument checks in their
// order, the card folder and its sub-folders, the task prompt, the delivery record and the card
// session id. The command then hands the prepared record to the Codex runner, or queues it and
// delivers it to the local agent-session service (`finish_local_card_start`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/local_agents/virid_od/prompts.h"
#include "core/local_agents/virid_od/records.h"
#include "core/visual_profile/capsule.h"
#include "support/app_error.h"
#include "support/file_env.h"

namespace qv::core::local_agents::virid_od {

struct CardStartArgs {
  std::string request_id;
  std::string instruction;
  std::string source;
  std::optional<std::string> purpose;
  std::optional<std::vector<std::string>> images;
  std::optional<WorkflowSessionScope> session_scope;
  std::optional<std::string> image_provider;
  std::optional<std::string> transport;
  std::optional<bool> isolated_session;
  std::optional<bool> session_generation;
  std::optional<WorkflowVisualProfile> visual_profile;
};

struct CardStartDeps {
  std::filesystem::path app_data;
  files::FileEnv* env = nullptr;
  // load_confirmed_visual_profile_capsule by id.
  std::function<Result<visual_profile::VisualProfileCapsule>(const std::string&)> load_capsule;
  std::function<Result<void>()> dev_gate;  // agent_ds_dev_gate
  OwnExecutable own_executable;
  std::function<std::string()> now_text;  // RFC 3339 local time with offset
  // Which image providers a text card may name; never null.
  std::shared_ptr<const ProviderTable> providers;
};

enum class CardTransport { kLocal, kCodex };

struct PreparedCardStart {
  CardTransport transport = CardTransport::kLocal;
  std::filesystem::path card_folder;
  std::filesystem::path pending_file;
  std::filesystem::path archive_file;
  std::string workspace_text;
  AgentDsDelivery record;
  bool isolated = false;
  bool attach_images = false;  // purpose "agent-text"
};

// Steps up to the transport. A request whose pending, archive or result file exists gives the
// duplicate reply at once (nothing written).
Result<std::variant<AgentDsDeliveryResult, PreparedCardStart>> prepare_card_start(
    const CardStartDeps& deps, const CardStartArgs& args);

// The local transport after the delivery attempt: the outcome into the record, written back to
// the archive file when it exists, else the pending file (a failure there is only logged), and
// the reply.
AgentDsDeliveryResult finish_local_card_start(files::FileEnv& env, PreparedCardStart& prepared,
                                              bool delivered, std::optional<std::string> session_id,
                                              std::optional<std::string> session_title,
                                              std::optional<std::string> notice);

// "session-quorvelle-" + SHA-256 hex of the compact JSON [workspace, projectId, nodeId].
Result<std::string> new_card_session_id(std::string_view workspace_text,
                                        const WorkflowSessionScope& scope);

}  // namespace qv::core::local_agents::virid_od
