// What the command families are built with. Setup makes one CommandDeps, fills it before the
// first window opens and checks that nothing is missing; each family registers with a shared
// handle to it and hands every handler only its own slice (a family record such as
// LibraryCommands), made from the deps when the call starts. Only setup, the records' `from`
// definitions and the test helper see this header; a command file sees its family's record.
#pragma once

#include <functional>
#include <memory>

#include "browsing/source_browser/source_browser.h"
#include "cloud/auth_client.h"
#include "collect/ws_server/extension_status.h"
#include "comfy/comfy_progress.h"
#include "comfy/comfy_setup_task.h"
#include "commands/family_rows.h"
#include "commands/file_workspace_moves.h"
#include "commands/video_replication_state.h"
#include "core/assets/library_paths.h"
#include "core/comfy/setup_job.h"
#include "core/file_workspace/state.h"
#include "core/generation/generation_context.h"
#include "core/generation/recovery.h"
#include "core/generation/reference_checks.h"
#include "core/generation/running_jobs.h"
#include "core/local_classification/classification_task.h"
#include "core/local_classification/local_classifier.h"
#include "core/projects/projects.h"
#include "core/screenshot/shortcut_service.h"
#include "db/database.h"
#include "generation/engines.h"
#include "generation/generation_service.h"
#include "lib/autoname_hook.h"
#include "lib/command_rows.h"
#include "lib/settings.h"
#include "net/cloud_access.h"
#include "providers/codex/codex_account.h"
#include "providers/codex/codex_installer.h"
#include "providers/codex/codex_setup_slot.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/dreamina_install.h"
#include "providers/dreamina/dreamina_run.h"
#include "support/async_semaphore.h"
#include "support/keyed_locks.h"
#include "understanding/describe_jobs.h"
#include "understanding/understand.h"

namespace qv::providers::codex {
class CardCodexRuns;
}
namespace qv::providers::agent_z {
class AgentTerminals;
}
namespace qv::core::local_classification::explorer {
class ExplorerAnalysis;
}

namespace qv::commands {

struct CommandDeps {
  // The library.
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  // The data-folder state. The families treat none as a bare library that keeps new files under
  // images/; the program always has one.
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<lib::SettingsState> settings;
  std::shared_ptr<core::projects::ActiveProjectState> active_project;
  // Whether the browser extension counts as connected; the collect server keeps it.
  std::shared_ptr<collect::ExtensionStatus> extension_status;
  // What the source web view keeps for the whole process (the dimmed flag).
  std::shared_ptr<browsing::source_browser::SourceBrowserState> source_browser =
      std::make_shared<browsing::source_browser::SourceBrowserState>();
  std::shared_ptr<lib::AutoNaming> naming;
  // The two move schedules refuse while it says busy.
  ClassifierBusy classifier_busy;
  // The one local classification engine; the move schedules read whether it is busy.
  std::shared_ptr<core::local_classification::LocalClassifier> classifier;
  // The model pack, the two judging pipelines and the global preparation; each may be missing,
  // and a start or run that needs a missing one is refused or ends unavailable.
  core::local_classification::ClassificationPeers classification_peers;
  // The analysis of a picture dragged out of the source browser; the source browser's commands
  // and drag listener drive it.
  std::shared_ptr<core::local_classification::explorer::ExplorerAnalysis> explorer_analysis;

  // Generation.
  // What each engine's id means, for core's checks and records.
  std::shared_ptr<const core::ProviderTable> providers;
  std::shared_ptr<core::generation::GenerationContext> generation;
  std::shared_ptr<core::generation::RecoveryPeers> recovery_peers;
  std::shared_ptr<generation::GenerationEngines> engines;
  std::shared_ptr<core::generation::ReferenceChecks> reference_checks;
  // The cancel handle of every running generation job, and the one permit of the Dreamina CLI
  // that new generations and resumed ones share.
  std::shared_ptr<core::generation::RunningJobRegistry> running_jobs;
  std::shared_ptr<AsyncSemaphore> dreamina_cli_lock;
  // The owner of generation jobs, made from the pieces above once they are all in place
  // (make_generation_service).
  std::shared_ptr<generation::GenerationService> generation_service;

  // The cloud account: the client of the account commands and the door of every area that
  // calls cloud functions.
  std::shared_ptr<cloud::AuthClient> auth;
  std::shared_ptr<net::CloudAccess> cloud;
  // Cloud Agent runs: one ingest per run, and one local task per run and call id, at a time.
  std::shared_ptr<KeyedAsyncLocks> agent_ingest_locks;
  std::shared_ptr<KeyedAsyncLocks> agent_task_locks;

  // Outside tools and local video. The values are the product's; tests and the test host set
  // their own. The objects are the program's one of each (one health record, one ComfyUI setup,
  // one progress watcher set).
  providers::codex::CodexSetupTimings codex_timings;
  providers::codex::CodexInstallConfig codex_install;
  std::shared_ptr<providers::codex::CodexSetup> codex_setup;
  providers::dreamina::DreaminaLimits dreamina_limits;
  providers::dreamina::DreaminaInstallConfig dreamina_install;
  std::shared_ptr<providers::dreamina::DreaminaHealthCache> dreamina_health;
  std::shared_ptr<providers::dreamina::DreaminaSetup> dreamina_setup;
  understanding::UnderstandSettings understand;
  std::shared_ptr<understanding::DescribeJobs> describe_jobs;
  std::shared_ptr<core::comfy::ComfySetupJob> comfy_setup;
  comfy::ComfySetupOptions comfy_setup_options;
  std::shared_ptr<comfy::ComfyProgressRegistry> comfy_progress;
  std::shared_ptr<AsyncSemaphore> comfy_video_lock;

  // The Codex card runs of Virid OD that are under way (one per request, one per card).
  std::shared_ptr<providers::codex::CardCodexRuns> card_codex_runs;
  // The terminals of Agent Z and Agent G, one per engine.
  std::shared_ptr<providers::agent_z::AgentTerminals> agent_terminals;

  // The video replication workspace: its records' locks, the acquisition slot and launcher.
  std::shared_ptr<ReplicationState> replication = std::make_shared<ReplicationState>();

  // The screenshot tool: its state and the desktop layers it runs on.
  std::shared_ptr<core::screenshot::ScreenshotServices> screenshot;
};

// The generation service over the deps' library, generation context, peers, engines, cloud
// access, settings, registry and CLI permit as they are now.
std::shared_ptr<generation::GenerationService> make_generation_service(const CommandDeps& deps);

// Fails, naming each one, when a dependency is missing: the program refuses to start rather than
// fail on a user's click.
Result<void> check_command_deps(const CommandDeps& deps);

}  // namespace qv::commands
