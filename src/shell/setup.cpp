#include "shell/setup.h"

#include <system_error>

#include "core/file_workspace/config.h"
#include "core/file_workspace/creative_export_task.h"
#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/external_files.h"
#include "core/library/library_paths.h"
#include "core/project_deletion/deletion_manifest.h"
#include "db/classification_presets.h"
#include "db/database.h"
#include "db/migrations.h"
#include "db/search_index_rows.h"
#include "lib/app_paths.h"
#include "lib/settings.h"
#include "platform/process.h"
#include "shell/generation_tasks.h"
#include "support/files.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::shell {

namespace fs = std::filesystem;
using core::file_workspace::FileWorkspaceConfig;
using core::file_workspace::FileWorkspaceState;
using core::library::LibraryPaths;

Result<fs::path> default_file_root(const fs::path& executable) {
  auto install = executable.parent_path();
  if (install.empty() || !install.has_relative_path()) {
    return fail(AppError::other("无法确定安装目录的同级位置"));
  }
  auto beside = install.parent_path();
  if (beside.empty()) return fail(AppError::other("无法确定安装目录的同级位置"));
  return beside / "QuorvelleLibrary";
}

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

// ---- steps of subsystems that are not part of the program yet -------------------------------
// Each keeps its place in the order; it does nothing until its subsystem exists.

// Step 2: completes a pending reset of the outside CLIs' logins (CLI profile isolation).
Result<void> prepare_cli_profiles_step(const fs::path& /*data_dir*/) { return {}; }
// Step 3: private CLI profiles, config.toml, and the launcher and registry helpers.
Result<void> provision_cli_profiles_step() { return {}; }
// Step 5: the cloud HTTP client and the account client (registered in step 22).
Result<void> build_cloud_clients_step() { return {}; }
// Step 12 (third and fourth parts): interrupted project deletions, pending data-folder move.
Result<void> recover_interrupted_deletions_step(db::Database& db, const LibraryPaths& paths) {
  return core::project_deletion::recover_interrupted_deletions(db, paths);
}
Result<void> complete_pending_file_workspace_move_step(FileWorkspaceState& /*state*/,
                                                       db::Database& /*db*/) {
  return {};
}
// Step 14: stored paths of external files, each allowed as a single file.
Result<std::vector<fs::path>> list_external_store_paths_step(db::Database& db) {
  std::vector<fs::path> out;
  for (auto& p : QV_TRY(core::file_workspace::list_external_store_paths(db))) {
    out.emplace_back(std::move(p));
  }
  return out;
}
// Step 15: with a configured library root, stored paths under the data directory are
// rewritten to it and the library left in the data directory is removed. Removing leftovers
// before the paths are rewritten would lose the user's files, so both wait for the library
// move subsystem.
Result<void> adopt_configured_library_root_step(db::Database& /*db*/, const fs::path& /*data_dir*/,
                                                const fs::path& /*root*/) {
  return {};
}
// Steps 17-19: collect server, local classifier, classification loop.
void start_collect_and_classification_step(ShellCore& /*core*/) {}
// Step 19 (last part): the side-record export loop, never awaited or stopped.
void start_creative_exports_step(ShellCore& core, const db::SharedDatabase& db,
                                 const FileWorkspaceState& workspace) {
  core.runtime().spawn(core::file_workspace::retry_creative_exports(
      core.runtime(), db, core::file_workspace::creative_records_dir(workspace.config_file())));
}
// Step 20: ExplorerAnalysis, SourceBrowserState, CollectStatus, ActiveProjectState (their
// subsystems register them here); SettingsState is registered by the caller.
// Step 21: screenshot shortcuts on the main window.
void register_screenshot_shortcuts_step(ShellCore& /*core*/) {}
// Step 23: recovery of unfinished generation jobs, scan for orphaned Dreamina jobs. The cloud
// generation client and the Dreamina result queries arrive with their subsystems; until then
// both answer that they are not available.
void start_generation_tasks_step(ShellCore& core, const db::SharedDatabase& db,
                                 const std::shared_ptr<LibraryPaths>& paths,
                                 const fs::path& data_dir) {
  GenerationPeers peers{codex::quorvelle_cloud::unavailable_cloud_jobs(),
                        codex::jimeng::unavailable_dreamina_queries()};
  start_generation_tasks(make_generation_context(core, core.runtime(), db, paths, peers), peers,
                         data_dir);
}

}  // namespace

Result<void> setup_app(ShellCore& core, const std::vector<std::string>& args) {
  auto& registry = core.state();

  // 1. The data directory; the configuration's "$APPDATA/**" allowance follows from it.
  auto data_dir_opt = lib::app_data_dir();
  if (!data_dir_opt)
    return fail(AppError::other("unable to resolve the application data directory"));
  const fs::path data_dir = *data_dir_opt;
  core.scope().allow_directory(data_dir, /*recursive=*/true);

  // 2-3.
  QV_TRY(prepare_cli_profiles_step(data_dir));
  QV_TRY(provision_cli_profiles_step());

  // 4.
  auto settings = QV_TRY(lib::load_settings(data_dir / "settings.json"));
  const lib::AppSettings snapshot = lib::settings_snapshot(*settings);

  // 5.
  QV_TRY(build_cloud_clients_step());

  // 6. A library_root that names no existing folder is ignored without a word.
  std::optional<fs::path> configured_root;
  if (snapshot.library_root) {
    std::error_code ec;
    if (fs::is_directory(*snapshot.library_root, ec))
      configured_root = fs::path(*snapshot.library_root);
  }

  // 7.
  auto exe = QV_TRY(platform::current_executable());
  auto default_root = QV_TRY(default_file_root(exe));

  // 8.
  auto workspace =
      QV_TRY(load_file_workspace_config(data_dir / "file-workspace.json", default_root));

  // 9.
  auto paths_value =
      QV_TRY(core::library::create_library_paths(configured_root.value_or(data_dir)));
  paths_value.file_workspace = workspace;
  auto paths = std::make_shared<LibraryPaths>(std::move(paths_value));

  // 10.
  core.scope().allow_directory(paths->root, /*recursive=*/true);

  // 11.
  // 12 (the migrations and the search-index row map come with the open).
  auto db = QV_TRY(db::open_library_database(paths->db_path));
  QV_TRY(db::seed_classification_presets(*db));
  QV_TRY(recover_interrupted_deletions_step(*db, *paths));
  QV_TRY(complete_pending_file_workspace_move_step(*workspace, *db));

  // 13. The data-folder root, then each project's folder in ascending id order.
  core.scope().allow_directory(core::file_workspace::current_file_root(*workspace), true);
  auto config = core::file_workspace::file_workspace_config_snapshot(*workspace);
  for (const auto& [id, folder] : config.projects) core.scope().allow_directory(folder, true);
  registry.manage(workspace);

  // 14.
  for (const auto& p : QV_TRY(list_external_store_paths_step(*db))) core.scope().allow_file(p);

  // 15.
  if (configured_root) QV_TRY(adopt_configured_library_root_step(*db, data_dir, *configured_root));

  // 16. The FTS5 query runs only when the line will be written.
  auto lib_log = log::logger("");
  if (lib_log->should_log(spdlog::level::info)) {
    bool fts5 = QV_TRY(db::fts5_available(*db));
    lib_log->info("library at {} ; fts5_enabled={}",
                  text::to_valid_utf8_lossy(paths->root.native()), fts5);
  }

  // 17-19.
  start_collect_and_classification_step(core);
  start_creative_exports_step(core, db, *workspace);
  // 20.
  registry.manage(settings);
  // 21.
  register_screenshot_shortcuts_step(core);
  // 22.
  registry.manage(paths);
  registry.manage(db);
  // 23.
  start_generation_tasks_step(core, db, paths, data_dir);

  // 24. Links of this launch; arguments that are not valid Unicode are skipped.
  core.deep_links().record(args);
  for (const auto& a : args) {
    if (text::is_valid_utf8(a)) handle_deep_link_url(core, a);
  }
  return {};
}

}  // namespace qv::shell
