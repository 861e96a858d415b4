// Every command family's record, made from the one CommandDeps, in the one place that sees both.
#include "cloud/agent_run/agent_run_client.h"
#include "commands/agent_ds_cards.h"
#include "commands/agent_z.h"
#include "commands/canvas_common.h"
#include "commands/cloud_account.h"
#include "commands/cloud_agent_runs.h"
#include "commands/codex_describe.h"
#include "commands/codex_generate.h"
#include "commands/codex_setup.h"
#include "commands/collect.h"
#include "commands/comfy_environment.h"
#include "commands/comfy_video.h"
#include "commands/command_deps.h"
#include "commands/dreamina_setup.h"
#include "commands/external_files.h"
#include "commands/file_workspace.h"
#include "commands/file_workspace_moves.h"
#include "commands/file_workspace_records.h"
#include "commands/file_workspace_restore.h"
#include "commands/folder_classification.h"
#include "commands/generation_jobs.h"
#include "commands/layer_cloud.h"
#include "commands/layers.h"
#include "commands/library_common.h"
#include "commands/local_agents.h"
#include "commands/local_classification.h"
#include "commands/project_canvas.h"
#include "commands/projects.h"
#include "commands/screenshot.h"
#include "commands/settings_commands.h"
#include "commands/shell_commands.h"
#include "commands/source_browser.h"
#include "commands/source_browser_capture.h"
#include "commands/video_replication.h"
#include "commands/video_tools.h"
#include "commands/visual_profile.h"

namespace qv::commands {

// Builds each command family's record by copying members out of the shared CommandDeps. Each body
// is a braced list filled by position, so its order has to follow the order of the members in that
// record's header, not the order in CommandDeps. FamilyRows::add calls these functions again for
// every command call, so a handler gets its own record, and the shared pointers in it keep their
// services alive while the handler is suspended. Leaving out a trailing value still compiles and
// value-initialises that member, so a new member needs its entry here too.
AgentDsCommands AgentDsCommands::from(const CommandDeps& d) {
  return {d.db, d.card_codex_runs, d.paths, d.workspace, d.providers};
}

AgentZCommands AgentZCommands::from(const CommandDeps& d) { return {d.db, d.agent_terminals}; }

canvas_detail::CanvasCommands canvas_detail::CanvasCommands::from(const CommandDeps& d) {
  return {d.db};
}

CloudCommands CloudCommands::from(const CommandDeps& d) { return {d.auth}; }

// Besides copying, this makes a new agent run function from d.auth each time it is called. That
// function has to stay third, between paths and workspace, to land in its member.
AgentRunCommands AgentRunCommands::from(const CommandDeps& d) {
  return {d.db,
          d.paths,
          cloud::make_agent_run_function(d.auth),
          d.workspace,
          d.settings,
          d.engines,
          d.dreamina_cli_lock,
          d.agent_ingest_locks,
          d.agent_task_locks,
          d.providers};
}

DescribeCommands DescribeCommands::from(const CommandDeps& d) {
  return {d.db, d.understand, d.cloud, d.naming, d.describe_jobs};
}

// Built from the same generation_service as JobCommands below, so a change to that member touches
// both families.
GenerateCommands GenerateCommands::from(const CommandDeps& d) { return {d.generation_service}; }

CodexCommands CodexCommands::from(const CommandDeps& d) {
  return {d.codex_timings, d.codex_install, d.codex_setup};
}

CollectCommands CollectCommands::from(const CommandDeps& d) { return {d.extension_status}; }

EnvironmentCommands EnvironmentCommands::from(const CommandDeps& d) {
  return {d.comfy_setup, d.comfy_setup_options, d.cloud};
}

VideoCommands VideoCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.workspace, d.cloud, d.comfy_progress, d.comfy_video_lock};
}

DreaminaCommands DreaminaCommands::from(const CommandDeps& d) {
  return {d.dreamina_limits, d.dreamina_install, d.dreamina_health, d.dreamina_setup};
}

// The list matches db, paths, workspace as the header declares them. These are three different
// pointer types, so swapping two of them is a compile error and not a silent mix-up.
ExternalFileCommands ExternalFileCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.workspace};
}

// Workspace comes first here, unlike in most of the neighbouring lists, because
// FileWorkspaceCommands declares it before paths.
FileWorkspaceCommands FileWorkspaceCommands::from(const CommandDeps& d) {
  return {d.workspace, d.paths};
}

// classifier_busy is last and may be an empty function. Dropping it from this list would still
// compile, and refuse_while_classifying would then treat the classifier as idle on every call.
MoveCommands MoveCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.workspace, d.classifier_busy};
}

// No paths are needed: the handler derives its records folder from the workspace's config file.
RecordCommands RecordCommands::from(const CommandDeps& d) { return {d.db, d.workspace}; }

// No workspace is needed: the restore handlers take the folder from the call's arguments and the
// library root from paths.
RestoreCommands RestoreCommands::from(const CommandDeps& d) { return {d.db, d.paths}; }

FolderClassificationCommands FolderClassificationCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.classifier};
}

JobCommands JobCommands::from(const CommandDeps& d) { return {d.generation_service}; }

LayerCloudCommands LayerCloudCommands::from(const CommandDeps& d) { return {d.auth, d.cloud}; }

LayersCommands LayersCommands::from(const CommandDeps& d) { return {d.db, d.paths, d.workspace}; }

library_detail::LibraryCommands library_detail::LibraryCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.workspace, d.settings, d.naming};
}

LocalAgentCommands LocalAgentCommands::from(const CommandDeps& d) { return {d.db}; }

ClassificationCommands ClassificationCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.workspace, d.settings, d.classifier, d.classification_peers};
}

MaterializeCommands MaterializeCommands::from(const CommandDeps& d) { return {d.db, d.workspace}; }

ProjectCommands ProjectCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.workspace, d.active_project, d.naming};
}

ScreenshotCommands ScreenshotCommands::from(const CommandDeps& d) {
  return {d.screenshot, d.settings};
}

SettingsCommands SettingsCommands::from(const CommandDeps& d) {
  return {d.settings, d.db, d.paths};
}

ShellCommands ShellCommands::from(const CommandDeps& d) { return {d.db, d.paths}; }

SourceBrowserCommands SourceBrowserCommands::from(const CommandDeps& d) {
  return {d.source_browser};
}

CaptureCommands CaptureCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.workspace, d.naming, d.explorer_analysis, d.cloud, d.understand};
}

ReplicationCommands ReplicationCommands::from(const CommandDeps& d) {
  return {d.db, d.paths, d.cloud, d.replication};
}

// The two semaphores are handed in by the caller and not read from CommandDeps, whereas
// FamilyRows::add passes deps alone to from. Both have the same type, so the compiler would not
// notice trim and poster being swapped, here or at the call.
VideoToolCommands VideoToolCommands::from(const CommandDeps& d,
                                          std::shared_ptr<AsyncSemaphore> trim,
                                          std::shared_ptr<AsyncSemaphore> poster) {
  // Both pointers were taken by value, so they can be moved into the record without another
  // reference count change.
  return {d.db, d.paths, d.workspace, std::move(trim), std::move(poster)};
}

VisualProfileCommands VisualProfileCommands::from(const CommandDeps& d) {
  return {d.db, d.cloud, d.paths, d.workspace, d.auth, d.providers};
}

}  // namespace qv::commands
