// Attaches every area's command handlers to the dispatcher.
#pragma once

#include <span>
#include <string_view>

#include "commands/family_rows.h"
#include "lib/dispatcher.h"

namespace qv::commands {

// Every command of the table gets exactly one row: a handler, or a declared "unavailable". The
// families keep `deps` and read it when a call starts: it must be complete by the first call
// (setup fills it and checks it with check_command_deps).
Result<void> register_all_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);

// The commands declared unavailable, in table order.
std::span<const std::string_view> unavailable_commands();
// Takes no dependencies, unlike the families. It is kept out of their table for that reason and
// called on its own after them.
Result<void> register_unavailable_commands(lib::Dispatcher& dispatcher);

// Each area's own registration, called by register_all_commands.
Result<void> register_shell_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// All the family functions share one signature, because register_all_commands stores them as plain
// function pointers of a single type. One with another parameter list or return type would not fit
// in that table.
Result<void> register_settings_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_listing_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_color_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_folder_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_tag_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_label_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// The three classification families, local, local labels and folder, are separate entries and are
// registered one after the other.
Result<void> register_local_classification_commands(lib::Dispatcher& dispatcher,
                                                    const DepsRef& deps);
Result<void> register_local_classification_label_commands(lib::Dispatcher& dispatcher,
                                                          const DepsRef& deps);
Result<void> register_folder_classification_commands(lib::Dispatcher& dispatcher,
                                                     const DepsRef& deps);
Result<void> register_visual_profile_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_prompt_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_analysis_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// The file workspace commands are spread over four families: this one, then records, restore and
// move. Each can fail on its own, and a failure stops those that follow.
Result<void> register_file_workspace_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_file_workspace_record_commands(lib::Dispatcher& dispatcher,
                                                     const DepsRef& deps);
// Declared before the restore family but registered after it. The order in this header has no
// effect; the table in the source file decides.
Result<void> register_file_workspace_move_commands(lib::Dispatcher& dispatcher,
                                                   const DepsRef& deps);
Result<void> register_file_workspace_restore_commands(lib::Dispatcher& dispatcher,
                                                      const DepsRef& deps);
Result<void> register_external_file_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_archive_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_history_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_asset_file_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_library_import_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// Adds reading, ensuring, drafting and touching a canvas, which need only the database, and
// materialising, which also needs the workspace state.
Result<void> register_project_canvas_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// From here to the workflow family, the canvas commands are split by what they work on. They are
// registered after the project canvas family and before the project commands.
Result<void> register_canvas_view_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_canvas_node_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_canvas_edge_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_canvas_group_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_creative_thread_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_canvas_lookup_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_canvas_workflow_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// Also adds project_canvas_rename and project_canvas_title_from_first_prompt. Their prefix
// suggests the project canvas family, but they must not be added there too, since each command
// gets exactly one row.
Result<void> register_project_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_generation_diagnostic_commands(lib::Dispatcher& dispatcher,
                                                     const DepsRef& deps);
Result<void> register_generation_limit_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// The account family is registered ahead of the generate and describe families, with the
// generation job and image families in between.
Result<void> register_codex_account_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_generation_job_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_openai_image_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_codex_generate_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_codex_describe_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_cloud_account_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_cloud_agent_run_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_comfy_video_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_collect_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_source_browser_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_source_browser_capture_commands(lib::Dispatcher& dispatcher,
                                                      const DepsRef& deps);
Result<void> register_comfy_environment_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_dreamina_setup_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_dreamina_account_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// Layers take three families, for the layers, their export and their text, registered in that
// order.
Result<void> register_layer_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_layer_export_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_layer_text_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// The replication workspace and the video tools make their own shared state when registered.
Result<void> register_video_replication_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_video_tool_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// Most of its rows go through the usual row helper; the picture is added to the dispatcher
// directly because it is answered with raw bytes.
Result<void> register_screenshot_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_agent_ds_card_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_local_agent_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_agent_z_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_material_catalog_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
Result<void> register_workflow_template_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);
// The last entry of the table, so once it succeeds only the unavailable commands are left to
// register.
Result<void> register_onboarding_commands(lib::Dispatcher& dispatcher, const DepsRef& deps);

}  // namespace qv::commands
