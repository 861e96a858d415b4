#include "shell/setup.h"

#include <system_error>

#include "browsing/douyin_acquisition/acquisition.h"
#include "browsing/source_browser/drag_hook.h"
#include "browsing/source_browser/view_fetch.h"
#include "cloud/auth_client.h"
#include "cloud/signed_request.h"
#include "commands/command_deps.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/config.h"
#include "core/file_workspace/creative_export_task.h"
#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/external_files.h"
#include "core/file_workspace/move_executor.h"
#include "core/local_agents/agent_z/inbox.h"
#include "core/local_agents/agent_z/rpc.h"
#include "core/local_agents/agent_z/workspace.h"
#include "core/local_classification/auto_classification.h"
#include "core/local_classification/explorer/explorer_analysis.h"
#include "core/local_classification/global_preparation.h"
#include "core/local_classification/local_classifier.h"
#include "core/local_classification/local_pipeline.h"
#include "core/local_classification/qiv_pipeline.h"
#include "core/migrate/library_move.h"
#include "core/project_deletion/deletion_manifest.h"
#include "core/projects/projects.h"
#include "core/video_tools/trim.h"
#include "db/classification_presets.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/search_index_rows.h"
#include "generation/agent_z_tools.h"
#include "generation/generation_engines.h"
#include "generation/provider_table.h"
#include "lib/autoname_hook.h"
#include "lib/development_build.h"
#include "lib/settings.h"
#include "platform/app_paths.h"
#include "platform/async_process.h"
#include "platform/startup_report.h"
#include "providers/agent_z/terminals.h"
#include "providers/cloud/cloud_jobs.h"
#include "providers/codex/card_runner.h"
#include "providers/llama/local_runtime.h"
#include "providers/llama/model_pack.h"
#include "shell/cli_profiles.h"
#include "shell/generation_tasks.h"
#include "shell/screenshot_setup.h"
#include "support/async_semaphore.h"
#include "support/files.h"
#include "support/log.h"
#include "support/unicode.h"
#include "understanding/caption_tool.h"
#include "understanding/discovery_understand.h"

namespace qv::shell {

namespace fs = std::filesystem;
using core::assets::LibraryPaths;
using core::file_workspace::FileWorkspaceConfig;
using core::file_workspace::FileWorkspaceState;

Result<std::shared_ptr<FileWorkspaceState>> load_file_workspace_config(
    const fs::path& config_file, const fs::path& default_root) {
  FileWorkspaceConfig config;
  auto text = files::read_file_bytes(config_file);
  if (text) {
    config = QV_TRY(core::file_workspace::read_file_workspace_config(*text));
  } else if (!(text.error().io_error() && text.error().io_error()->code == ENOENT)) {
    return fail(text.error());
  }
  return std::make_shared<FileWorkspaceState>(config_file, default_root, std::move(config));
}

namespace {

// ---- steps that do their work ---------------------------------------------------------------

// The engine's events go to every window through the shell, which outlives the loop.
class ShellClassifierEvents final : public core::local_classification::ClassifierEvents {
 public:
  explicit ShellClassifierEvents(ShellCore& core) : core_(core) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    core_.emit_ordered_event(event, payload);
  }

 private:
  ShellCore& core_;
};

// Drag previews go to the main window only.
class ShellDragPreviews final : public core::local_classification::explorer::DragPreviewSink {
 public:
  explicit ShellDragPreviews(ShellCore& core) : core_(core) {}
  void emit_to_main(std::string_view event, const nlohmann::ordered_json& payload) override {
    core_.emit_ordered_event(event, payload, browsing::source_browser::kMainWindowLabel);
  }

 private:
  ShellCore& core_;
};

// The automatic classification loop, never awaited or stopped. The classifier and its peers are
// in place by now (the collect server starts once automatic naming exists).
void start_collect_and_classification(ShellCore& core, const db::SharedDatabase& db,
                                      const std::shared_ptr<LibraryPaths>& paths,
                                      const std::shared_ptr<lib::SettingsState>& settings) {
  namespace lc = core::local_classification;
  auto& deps = core.deps();
  lc::ClassificationEngine engine{.env = {.classifier = deps.classifier,
                                          .events = std::make_shared<ShellClassifierEvents>(core),
                                          .db = db,
                                          .paths = paths},
                                  .peers = deps.classification_peers,
                                  .runtime = &core.runtime()};
  auto qiv_switch = [settings] {
    return lib::settings_snapshot(*settings).qiv_image_classification_enabled;
  };
  // Drags read their picture through the source browser's view, while it exists.
  deps.explorer_analysis = std::make_shared<lc::explorer::ExplorerAnalysis>(
      lc::explorer::ExplorerEnv{.runtime = &core.runtime(),
                                .classifier = deps.classifier,
                                .events = engine.env.events,
                                .previews = std::make_shared<ShellDragPreviews>(core),
                                .db = db,
                                .paths = paths,
                                .cloud = deps.cloud,
                                .qiv_switch = qiv_switch,
                                .views = browsing::source_browser::app_source_views(core),
                                .pause = lc::steady_loop_pause()});
  deps.source_browser->drag_hook =
      browsing::source_browser::explorer_drag_hook(deps.explorer_analysis, core.runtime());
  core.runtime().spawn(lc::auto_classification_loop(std::move(engine), std::move(qiv_switch),
                                                    lc::steady_loop_pause()));
}

// What the cloud generation client takes of the shared cloud client: the account's door, its
// request time-out and its trust.
providers::cloud::GenerateProxyClient cloud_transfers(const cloud::CloudClient& client,
                                                      std::shared_ptr<net::CloudAccess> access) {
  return {.access = std::move(access),
          .request_timeout = client.http.timeout,
          .extra_ca_file = client.http.extra_ca_file};
}

// Recovery of unfinished generation jobs, then the scan for orphaned Dreamina jobs. The cloud
// jobs refer to the generation context (for acknowledgements) and the context to them, so they
// are attached once both exist, before any job runs.
void start_generation_recovery(ShellCore& core, const cloud::CloudClient& client,
                               const fs::path& data_dir) {
  auto& deps = core.deps();
  auto cloud_jobs = std::make_shared<providers::cloud::GenerateProxyJobs>(
      cloud_transfers(client, deps.cloud), deps.running_jobs);
  GenerationPeers peers{cloud_jobs, providers::dreamina::dreamina_cli_queries(), deps.running_jobs,
                        deps.dreamina_cli_lock};
  auto ctx = make_generation_context(core, core.runtime(), deps.db, deps.paths, deps.workspace,
                                     deps.providers, deps.naming, peers);
  cloud_jobs->attach(ctx);
  // The job commands re-attach through the same peers as the recovery.
  deps.recovery_peers = make_recovery_peers(ctx, peers);
  // The generation command runs its jobs in the context the recovery uses.
  deps.generation = std::make_shared<core::generation::GenerationContext>(ctx);
  deps.generation_service = commands::make_generation_service(deps);
  start_generation_tasks(ctx, peers, data_dir);
}

// The cloud HTTP client and the account for the commands and, as net::CloudAccess, for the
// areas that call cloud functions; a cloud access put in place before setup (the test host's)
// stays. The client given (the test host's) is used instead of the built-in configuration.
// Nothing reads the stored refresh token here.
Result<cloud::CloudClient> build_cloud_clients(commands::CommandDeps& deps,
                                               std::optional<cloud::CloudClient> given) {
  cloud::CloudClient client =
      given ? std::move(*given) : QV_TRY(cloud::build_cloud_client(cloud::default_cloud_config()));
  deps.auth = std::make_shared<cloud::AuthClient>(client);
  auto access = cloud::make_cloud_access(deps.auth);
  if (!deps.cloud) deps.cloud = access;
  deps.engines = generation::generation_engines(cloud_transfers(client, access));
  deps.reference_checks = generation::video_reference_checks();
  return client;
}

// The program's one of each: the running-job registry, the Codex setup, the Dreamina CLI permit,
// health record and install, the running describes, the ComfyUI setup slot, the progress
// watchers and the local video permit.
void build_tool_state(
    ShellCore& core, commands::CommandDeps& deps,
    std::shared_ptr<const browsing::douyin_acquisition::DouyinAcquisitionConfig> douyin) {
  deps.providers = std::make_shared<const core::ProviderTable>(generation::provider_table());
  deps.running_jobs = std::make_shared<core::generation::RunningJobRegistry>();
  deps.card_codex_runs = std::make_shared<providers::codex::CardCodexRuns>();
  deps.agent_terminals = std::make_shared<providers::agent_z::AgentTerminals>();
  deps.dreamina_cli_lock = AsyncSemaphore::create(1);
  deps.agent_ingest_locks = std::make_shared<KeyedAsyncLocks>();
  deps.agent_task_locks = std::make_shared<KeyedAsyncLocks>();
  deps.codex_setup = std::make_shared<providers::codex::CodexSetup>();
  deps.dreamina_health = std::make_shared<providers::dreamina::DreaminaHealthCache>();
  deps.dreamina_setup = std::make_shared<providers::dreamina::DreaminaSetup>();
  deps.describe_jobs = std::make_shared<understanding::DescribeJobs>();
  deps.comfy_setup = std::make_shared<core::comfy::ComfySetupJob>();
  deps.comfy_progress = std::make_shared<comfy::ComfyProgressRegistry>(core.runtime().executor());
  deps.comfy_video_lock = AsyncSemaphore::create(1);
  if (!douyin)
    douyin = std::make_shared<const browsing::douyin_acquisition::DouyinAcquisitionConfig>();
  deps.replication->douyin_launcher =
      browsing::douyin_acquisition::make_douyin_launcher(core, core.runtime(), std::move(douyin));
}

// The application data directory, allowed in the file scope (the configuration's
// "$APPDATA/**" follows from it).
Result<fs::path> resolve_app_data_dir(ShellCore& core) {
  auto data_dir = platform::app_data_dir();
  if (!data_dir) return fail(AppError::other("unable to resolve the application data directory"));
  core.scope().allow_directory(*data_dir, /*recursive=*/true);
  return *data_dir;
}

// The library_root setting when it names an existing folder; anything else is ignored without a
// word, and the library stays in the data directory.
std::optional<fs::path> configured_library_root(const lib::AppSettings& settings) {
  if (!settings.library_root) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(*settings.library_root, ec)) return std::nullopt;
  return fs::path(*settings.library_root);
}

// The library folders under `root`, allowed in the file scope.
Result<std::shared_ptr<LibraryPaths>> create_library_folders(ShellCore& core,
                                                             const fs::path& root) {
  auto paths = std::make_shared<LibraryPaths>(QV_TRY(core::assets::create_library_paths(root)));
  core.scope().allow_directory(paths->root, /*recursive=*/true);
  return paths;
}

// Opens and migrates library.db (the search-index row map comes with the open), seeds the
// classification presets, and settles what a crash left half done: project deletions, a
// data-folder move and a video trim.
Result<db::SharedDatabase> open_library(const LibraryPaths& paths, FileWorkspaceState& workspace,
                                        const core::file_workspace::MoveProgress& move_progress) {
  auto db = QV_TRY(db::open_library_database(paths.db_path));
  QV_TRY(db::seed_classification_presets(*db));
  QV_TRY(core::project_deletion::recover_interrupted_deletions(*db, paths, &workspace));
  // A scheduled or interrupted move is finished before anything reads the data folder.
  QV_TRY(core::file_workspace::complete_pending_file_workspace_move(workspace, *db, move_progress));
  core::video_tools::recover_interrupted_trims(paths, *db);
  return db;
}

// The data-folder root, then each project's folder in ascending id order.
void allow_data_folders(ShellCore& core, FileWorkspaceState& workspace) {
  core.scope().allow_directory(core::file_workspace::current_file_root(workspace), true);
  auto config = core::file_workspace::file_workspace_config_snapshot(workspace);
  for (const auto& [id, folder] : config.projects) core.scope().allow_directory(folder, true);
}

// Stored paths of external files, each allowed as a single file: their neighbours stay out.
Result<void> allow_external_files(ShellCore& core, db::Database& db) {
  for (const auto& p : QV_TRY(core::file_workspace::list_external_store_paths(db))) {
    core.scope().allow_file(fs::path(p));
  }
  return {};
}

// "library at <root> ; fts5_enabled=<bool>"; the FTS5 query runs only when the line is written.
Result<void> log_library_location(db::Database& db, const LibraryPaths& paths) {
  auto lib_log = log::logger("");
  if (!lib_log->should_log(spdlog::level::info)) return {};
  const bool fts5 = QV_TRY(db::fts5_available(db));
  lib_log->info("library at {} ; fts5_enabled={}", text::to_valid_utf8_lossy(paths.root.native()),
                fts5);
  return {};
}

// The side-record export loop, never awaited or stopped.
void start_creative_exports(ShellCore& core, const db::SharedDatabase& db,
                            const FileWorkspaceState& workspace) {
  core.runtime().spawn(core::file_workspace::retry_creative_exports(
      core.runtime(), db, core::file_workspace::creative_records_dir(workspace.config_file())));
}

// Development builds take up what the Agent Z tool bridge sends: every second, each inbox event
// becomes one "agent-z://output" event, and each rpc request is answered through the program's
// own generation and understanding, beside the others. Never awaited or stopped.
void start_agent_z_bridge(ShellCore& core, const db::SharedDatabase& db,
                          const std::shared_ptr<LibraryPaths>& paths,
                          const std::shared_ptr<lib::SettingsState>& settings) {
  namespace az = core::local_agents::agent_z;
  if (!lib::development_build()) return;
  auto& deps = core.deps();
  std::shared_ptr<az::AgentZTools> tools = generation::make_agent_z_tools(
      {.runtime = &core.runtime(),
       .engines = deps.engines,
       .dreamina_model_version =
           [settings] { return lib::settings_snapshot(*settings).dreamina_model_version; },
       .dreamina_lock = deps.dreamina_cli_lock,
       .db = db,
       .paths = paths,
       .workspace = deps.workspace,
       .understand = understanding::cloud_caption_understanding(deps.cloud, deps.understand),
       .emit = [&core](std::string_view event,
                       nlohmann::json payload) { core.emit_event(event, payload); }});
  auto in_flight = std::make_shared<az::AgentZCallsInFlight>();
  core.runtime().spawn(
      [](ShellCore& core, std::shared_ptr<az::AgentZTools> tools,
         std::shared_ptr<az::AgentZCallsInFlight> in_flight) -> boost::asio::awaitable<void> {
        const auto folders = az::agent_z_folders_of_this_build();
        for (;;) {
          az::drain_agent_z_inbox(folders.inbox, [&](const std::string& text) {
            core.emit_event("agent-z://output", {{"text", text}});
            return true;
          });
          for (auto& request :
               az::take_agent_z_requests(folders.rpc, std::chrono::system_clock::now())) {
            if (!in_flight->begin(request.id)) continue;
            core.runtime().spawn([](std::shared_ptr<az::AgentZTools> tools,
                                    std::shared_ptr<az::AgentZCallsInFlight> in_flight,
                                    std::filesystem::path rpc,
                                    az::AgentZRequest request) -> boost::asio::awaitable<void> {
              const std::string id = request.id;
              co_await az::answer_agent_z_request(*tools, files::real_file_env(), std::move(rpc),
                                                  std::move(request));
              in_flight->end(id);
            }(tools, in_flight, folders.rpc, std::move(request)));
          }
          co_await platform::async_sleep(std::chrono::seconds(1));
        }
      }(core, std::move(tools), std::move(in_flight)));
}

// The links of this launch; arguments that are not valid Unicode are skipped.
void handle_launch_links(ShellCore& core, const std::vector<std::string>& args) {
  core.deep_links().record(args);
  for (const auto& a : args) {
    if (text::is_valid_utf8(a)) handle_deep_link_url(core, core.runtime(), core.deps().auth, a);
  }
}

}  // namespace

// The order is the contract: everything up to the start-up log line may fail the start-up, and
// a later step may rely on every earlier one.
Result<void> setup_app(ShellCore& core, const std::vector<std::string>& args,
                       SetupOptions options) {
  auto& deps = core.deps();

  const fs::path data_dir = QV_TRY(resolve_app_data_dir(core));
  QV_TRY(prepare_cli_profiles(data_dir));
  QV_TRY(provision_cli_profiles());
  auto settings = QV_TRY(lib::load_settings(data_dir / "settings.json"));
  const auto client = QV_TRY(build_cloud_clients(deps, std::move(options.cloud_client)));
  build_tool_state(core, deps, std::move(options.douyin));

  const auto configured_root = configured_library_root(lib::settings_snapshot(*settings));
  const fs::path default_root = QV_TRY(platform::default_file_root());
  auto workspace =
      QV_TRY(load_file_workspace_config(data_dir / "file-workspace.json", default_root));
  auto paths = QV_TRY(create_library_folders(core, configured_root.value_or(data_dir)));
  auto db = QV_TRY(open_library(*paths, *workspace, options.move_progress));

  allow_data_folders(core, *workspace);
  deps.workspace = workspace;
  QV_TRY(allow_external_files(core, *db));
  // A configured root that a completed move left its mark in takes over: paths still under the
  // data directory are repaired and the library left there is removed; any other root leaves
  // the data directory alone.
  if (configured_root) {
    QV_TRY(core::migrate::adopt_configured_library_root(*db, data_dir, *configured_root));
  }
  QV_TRY(log_library_location(*db, *paths));

  // From here on nothing can fail the start-up but a dependency left missing.
  deps.classifier = core::local_classification::new_local_classifier(
      data_dir / "local-classification" / "qwen35-08b-b10809-v1");
  // The program's own pins unless a test host put its own in place.
  if (!deps.classification_peers.pack) {
    deps.classification_peers.pack = std::make_shared<providers::llama::LlamaModelPack>(
        providers::llama::builtin_model_pins(),
        providers::llama::GpuProbe{.candidates = providers::llama::nvidia_smi_candidates()});
  }
  // Runs with the Qiv switch on judge through "qiv-proxy" and discover through the cloud.
  deps.classification_peers.pipelines.qiv = core::local_classification::make_qiv_pipeline(
      {.access = deps.cloud,
       .understand = understanding::cloud_discovery_understander(deps.cloud),
       .pause = {}});
  // Runs with the Qiv switch off classify on this machine, with the pack's own pins.
  if (auto llama = std::dynamic_pointer_cast<providers::llama::LlamaModelPack>(
          deps.classification_peers.pack);
      llama && !deps.classification_peers.pipelines.local) {
    providers::llama::LocalRuntimeOptions options;
    options.probe.candidates = providers::llama::nvidia_smi_candidates();
    deps.classification_peers.pipelines.local = core::local_classification::make_local_pipeline(
        {.runtime = std::make_shared<providers::llama::LlamaLocalRuntime>(llama->pins(),
                                                                          std::move(options))});
  }
  deps.classification_peers.global =
      core::local_classification::library_global_preparer(db, paths, deps.classifier);
  // The loop takes the peers as they are now: everything above is wired first.
  start_collect_and_classification(core, db, paths, settings);
  // A move must not pull the folders away from a running classification.
  deps.classifier_busy = [classifier = deps.classifier, db]() -> Result<bool> {
    auto status = core::local_classification::read_local_classification_status(*classifier, *db);
    if (!status) return fail(std::move(status.error()));
    return status->busy;
  };
  start_creative_exports(core, db, *workspace);
  start_agent_z_bridge(core, db, paths, settings);
  // The shared state of subsystems still to come (ExplorerAnalysis, SourceBrowserState,
  // CollectStatus) joins the settings here.
  deps.settings = settings;
  deps.active_project = std::make_shared<core::projects::ActiveProjectState>();
  register_screenshot_shortcuts_at_startup(core, std::move(options.screenshot));
  deps.paths = paths;
  deps.db = db;
  deps.naming = std::make_shared<lib::AutoNaming>(core, core.runtime(), db, settings, deps.cloud,
                                                  deps.providers);
  start_collect_server(core, std::move(options.collect));
  start_generation_recovery(core, client, data_dir);
  // Checked before any command runs: the pages load only after setup.
  QV_TRY(commands::check_command_deps(deps));
  handle_launch_links(core, args);
  // Pictures are not needed to show the first screen: libvips is not among these yet.
  log::logger("")->info("{}", platform::describe(platform::startup_report()));
  return {};
}

}  // namespace qv::shell
