/*
 * Fills the dispatcher at startup by walking a fixed table of function pointers, one for each
 * command family, and handing each the same dispatcher and dependency reference. A family adds its
 * own rows and reports success or the first error, which ends the walk and goes back to the
 * caller. After the last family, the commands declared unavailable get their rows. A new family
 * needs a declaration in the header and an entry in the table; without the entry it is never
 * called from here.
 */
#include "commands/register.h"

namespace qv::commands {

namespace {

using RegisterFamily = Result<void> (*)(lib::Dispatcher&, const DepsRef&);

// Registered in this order; the first family that fails stops the rest.
constexpr RegisterFamily kFamilies[] = {
    register_shell_commands,
    register_settings_commands,
    register_library_listing_commands,
    register_library_color_commands,
    register_library_folder_commands,
    register_library_tag_commands,
    register_label_commands,
    register_local_classification_commands,
    register_local_classification_label_commands,
    register_folder_classification_commands,
    register_visual_profile_commands,
    register_library_prompt_commands,
    register_library_analysis_commands,
    register_file_workspace_commands,
    register_file_workspace_record_commands,
    register_file_workspace_restore_commands,
    register_file_workspace_move_commands,
    register_external_file_commands,
    register_library_archive_commands,
    register_library_history_commands,
    register_library_asset_file_commands,
    register_library_import_commands,
    register_project_canvas_commands,
    register_canvas_view_commands,
    register_canvas_node_commands,
    register_canvas_edge_commands,
    register_canvas_group_commands,
    register_creative_thread_commands,
    register_canvas_lookup_commands,
    register_canvas_workflow_commands,
    register_project_commands,
    register_generation_diagnostic_commands,
    register_generation_limit_commands,
    register_codex_account_commands,
    register_generation_job_commands,
    register_openai_image_commands,
    register_codex_generate_commands,
    register_codex_describe_commands,
    register_cloud_account_commands,
    register_cloud_agent_run_commands,
    register_comfy_video_commands,
    register_collect_commands,
    register_source_browser_commands,
    register_source_browser_capture_commands,
    register_comfy_environment_commands,
    register_dreamina_setup_commands,
    register_dreamina_account_commands,
    register_layer_commands,
    register_layer_export_commands,
    register_layer_text_commands,
    register_video_replication_commands,
    register_video_tool_commands,
    register_screenshot_commands,
    register_agent_ds_card_commands,
    register_local_agent_commands,
    register_agent_z_commands,
    register_material_catalog_commands,
    register_workflow_template_commands,
    register_onboarding_commands,
};

}  // namespace

// The dependencies are only passed through and not read here, which lets the families be
// registered before setup has filled them in.
Result<void> register_all_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  // QV_TRY returns from the whole function, not just from the loop. If the third family fails, the
  // rows of the first two stay in the dispatcher and the fourth is not tried.
  for (RegisterFamily add : kFamilies) QV_TRY(add(dispatcher, deps));
  // Runs last and only if every family succeeded; its result is the result of the whole
  // registration.
  return register_unavailable_commands(dispatcher);
}

}  // namespace qv::commands
