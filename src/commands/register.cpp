#include "commands/register.h"

namespace qv::commands {

Result<void> register_all_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  QV_TRY(register_shell_commands(dispatcher, deps));
  QV_TRY(register_settings_commands(dispatcher, deps));
  QV_TRY(register_library_listing_commands(dispatcher, deps));
  QV_TRY(register_library_color_commands(dispatcher, deps));
  QV_TRY(register_library_folder_commands(dispatcher, deps));
  QV_TRY(register_library_tag_commands(dispatcher, deps));
  QV_TRY(register_label_commands(dispatcher, deps));
  QV_TRY(register_local_classification_commands(dispatcher, deps));
  QV_TRY(register_local_classification_label_commands(dispatcher, deps));
  QV_TRY(register_folder_classification_commands(dispatcher, deps));
  QV_TRY(register_visual_profile_commands(dispatcher, deps));
  QV_TRY(register_library_prompt_commands(dispatcher, deps));
  QV_TRY(register_library_analysis_commands(dispatcher, deps));
  QV_TRY(register_file_workspace_commands(dispatcher, deps));
  QV_TRY(register_file_workspace_record_commands(dispatcher, deps));
  QV_TRY(register_file_workspace_restore_commands(dispatcher, deps));
  QV_TRY(register_file_workspace_move_commands(dispatcher, deps));
  QV_TRY(register_external_file_commands(dispatcher, deps));
  QV_TRY(register_library_archive_commands(dispatcher, deps));
  QV_TRY(register_library_history_commands(dispatcher, deps));
  QV_TRY(register_library_asset_file_commands(dispatcher, deps));
  QV_TRY(register_library_import_commands(dispatcher, deps));
  QV_TRY(register_project_canvas_commands(dispatcher, deps));
  QV_TRY(register_canvas_view_commands(dispatcher, deps));
  QV_TRY(register_canvas_node_commands(dispatcher, deps));
  QV_TRY(register_canvas_edge_commands(dispatcher, deps));
  QV_TRY(register_canvas_group_commands(dispatcher, deps));
  QV_TRY(register_creative_thread_commands(dispatcher, deps));
  QV_TRY(register_canvas_lookup_commands(dispatcher, deps));
  QV_TRY(register_canvas_workflow_commands(dispatcher, deps));
  QV_TRY(register_project_commands(dispatcher, deps));
  QV_TRY(register_generation_diagnostic_commands(dispatcher, deps));
  QV_TRY(register_generation_limit_commands(dispatcher, deps));
  QV_TRY(register_codex_account_commands(dispatcher, deps));
  QV_TRY(register_generation_job_commands(dispatcher, deps));
  QV_TRY(register_openai_image_commands(dispatcher, deps));
  QV_TRY(register_codex_generate_commands(dispatcher, deps));
  QV_TRY(register_codex_describe_commands(dispatcher, deps));
  QV_TRY(register_cloud_account_commands(dispatcher, deps));
  QV_TRY(register_cloud_agent_run_commands(dispatcher, deps));
  QV_TRY(register_comfy_video_commands(dispatcher, deps));
  QV_TRY(register_collect_commands(dispatcher, deps));
  QV_TRY(register_source_browser_commands(dispatcher, deps));
  QV_TRY(register_source_browser_capture_commands(dispatcher, deps));
  QV_TRY(register_comfy_environment_commands(dispatcher, deps));
  QV_TRY(register_dreamina_setup_commands(dispatcher, deps));
  QV_TRY(register_dreamina_account_commands(dispatcher, deps));
  QV_TRY(register_layer_commands(dispatcher, deps));
  QV_TRY(register_layer_export_commands(dispatcher, deps));
  QV_TRY(register_layer_text_commands(dispatcher, deps));
  QV_TRY(register_video_replication_commands(dispatcher, deps));
  QV_TRY(register_video_tool_commands(dispatcher, deps));
  QV_TRY(register_screenshot_commands(dispatcher, deps));
  QV_TRY(register_agent_ds_card_commands(dispatcher, deps));
  QV_TRY(register_local_agent_commands(dispatcher, deps));
  QV_TRY(register_agent_z_commands(dispatcher, deps));
  QV_TRY(register_material_catalog_commands(dispatcher, deps));
  QV_TRY(register_workflow_template_commands(dispatcher, deps));
  QV_TRY(register_onboarding_commands(dispatcher, deps));
  QV_TRY(register_unavailable_commands(dispatcher));
  return {};
}

}  // namespace qv::commands
