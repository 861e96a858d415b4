// The commands the pages may name that this build deliberately does not serve: each answers
// "命令 <name> 暂不可用". Listing them, rather than leaving them out, lets a check tell a
// forgotten handler from a command that is not here yet.
#include <array>
#include <string_view>

#include "commands/register.h"

namespace qv::commands {
namespace {

constexpr std::array<std::string_view, 119> kUnavailable = {
    // Library
    "release_preset_pack",
    "create_onboarding_project",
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
    // FileWorkspace
    "file_workspace_move_preview",
    "file_workspace_move_schedule",
    "file_workspace_move_cancel",
    "file_workspace_history_preview",
    "file_workspace_history_schedule",
    // VisualProfile
    "visual_profile_preview",
    "visual_profile_extract",
    "visual_profile_confirm",
    "visual_profile_list",
    "visual_profile_get",
    "visual_profile_export",
    "visual_profile_import",
    "visual_profile_delete",
    "visual_profile_cloud_extract",
    "visual_profile_input_preview",
    "visual_profile_extract_inputs",
    "visual_profile_update_draft",
    "visual_profile_generate_validation",
    "visual_profile_confirm_validation",
    "visual_profile_discard_validation",
    // CloudAgents
    "cloud_agent_start",
    "cloud_agent_latest",
    "cloud_agent_list",
    "cloud_agent_get",
    "cloud_agent_decide_approval",
    "cloud_agent_answer_clarification",
    "cloud_agent_cancel",
    "cloud_agent_feedback",
    "cloud_agent_preview_final",
    "cloud_agent_preview_artifact",
    "cloud_agent_ingest_final",
    "cloud_agent_ingest_artifacts",
    "cloud_agent_execute_local_task",
    // CollectAndSourceBrowser
    "extension_status",
    "extension_folder_path",
    "open_source_browser",
    "resize_source_browser",
    "navigate_source_browser",
    "source_browser_back",
    "source_browser_forward",
    "reload_source_browser",
    "hide_source_browser",
    "capture_source_browser_image",
    "claim_source_browser_analysis",
    "release_source_browser_analysis",
    "finish_source_browser_analysis",
    // Screenshots
    "screenshot_start",
    "screenshot_record_shortcut",
    "screenshot_cancel",
    "screenshot_image",
    "screenshot_session",
    "screenshot_show",
    "screenshot_output",
    "screenshot_paste",
    "screenshot_set_shortcuts",
    "screenshot_shortcut_status",
    // LayerWorkspace
    "layer_workspace_asset_ids",
    "layer_workspace_load",
    "layer_workspace_save",
    "layer_export",
    "layer_cloud_request",
    "layer_text_request",
    "layer_fonts",
    "layer_export_psd",
    "layer_export_font_names",
    "layer_export_ai",
    // VideoTools
    "video_poster",
    "trim_video",
    "video_replication",
    // Catalogs
    "workflow_templates_list",
    "workflow_template_save",
    "workflow_template_delete",
    "workflow_template_export",
    "workflow_encapsulate",
    "material_catalog",
    "catalog_overview",
    "catalog_page",
    "catalog_ids",
    "catalog_prepare_colors",
    "material_catalog_assets",
    "save_collection_node",
    "delete_collection_node",
    "set_collection_members",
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
};

}  // namespace

std::span<const std::string_view> unavailable_commands() { return kUnavailable; }

Result<void> register_unavailable_commands(lib::Dispatcher& d) {
  for (auto name : kUnavailable) QV_TRY(d.add_unavailable(name));
  return {};
}

}  // namespace qv::commands
