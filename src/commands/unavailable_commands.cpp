// The commands the pages may name that this build deliberately does not serve: each answers
// "命令 <name> 暂不可用". Listing them, rather than leaving them out, lets a check tell a
// forgotten handler from a command that is not here yet.
#include <array>
#include <string_view>

#include "commands/register.h"

namespace qv::commands {
namespace {

constexpr auto kUnavailable = std::to_array<std::string_view>({
    // Classification
    "local_classification_status",
    "local_classification_source",
    "folder_classification_view",
    "global_classification_start",
    "project_classification_start",
    "folder_classification_images",
    "folder_classification_start",
    "folder_classification_edit",
    "local_classification_vector_install",
    "local_classification_vector_uninstall",
    "local_classification_start",
    "local_classification_stop",
    "local_classification_enable",
    "local_classification_labels",
    "local_classification_delete_labels",
    "local_classification_example",
    // CloudAgents
    "cloud_agent_start",
    "cloud_agent_ingest_final",
    "cloud_agent_ingest_artifacts",
    "cloud_agent_execute_local_task",
    // CollectAndSourceBrowser
    "capture_source_browser_image",
    "claim_source_browser_analysis",
    "release_source_browser_analysis",
    "finish_source_browser_analysis",
    // VideoTools
    "video_poster",
    "trim_video",
    "video_replication",
    // LocalAgents
    "local_agent_health",
    "local_agent_start",
    "local_agent_compile_prompt",
    "local_agent_resume",
    "local_agent_latest",
    "local_agent_find_asset_id",
    "agent_z_health",
    "agent_z_send",
    "agent_ds_chat",
    "agent_ds_workflow_start",
    "agent_ds_workflow_cancel",
    "agent_ds_workflow_result",
    "agent_ds_workflow_progress",
    "agent_ds_workflow_ingest_images",
    "agent_ds_workflow_generation_request",
    "agent_ds_workflow_generation_job",
    "agent_ds_workflow_generation_response",
    "agent_ds_workflow_feedback",
});

}  // namespace

std::span<const std::string_view> unavailable_commands() { return kUnavailable; }

Result<void> register_unavailable_commands(lib::Dispatcher& d) {
  for (auto name : kUnavailable) QV_TRY(d.add_unavailable(name));
  return {};
}

}  // namespace qv::commands
