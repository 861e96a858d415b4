// The data folder as the page sees and shapes it: its configuration and pending move, getting
// the root or a project's folder ready, adding and removing places, and every media file in it.
#include "commands/file_workspace.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/register.h"
#include "core/file_workspace/external_preview.h"
#include "core/file_workspace/folder_media.h"
#include "core/file_workspace/move_state.h"
#include "core/file_workspace/project_folders.h"
#include "core/file_workspace/state.h"
#include "lib/command_rows.h"
#include "support/paths_text.h"

namespace qv::commands {

using lib::CallContext;
namespace fw = core::file_workspace;
namespace fs = std::filesystem;

namespace {

// The configuration as the page reads it: paths as text.
struct ConfigView {
  // Set by view_of only when the config has a root, which keeps "no root chosen" distinct from an
  // empty path.
  std::optional<std::string> root;
  std::vector<std::string> places;
  // Project id to folder path, held in a std::map so the reply lists projects in id order.
  std::map<std::string, std::string> projects;
  static constexpr auto json_record = json::record(
      {.name = "FileWorkspaceConfig"}, json::field("root", &ConfigView::root),
      json::field("places", &ConfigView::places), json::field("projects", &ConfigView::projects));
};

ConfigView view_of(const fw::FileWorkspaceConfig& c) {
  ConfigView v;
  if (c.root) v.root = text::path_text(*c.root);
  for (const auto& p : c.places) v.places.push_back(text::path_text(p));
  for (const auto& [id, folder] : c.projects) v.projects.emplace(id, text::path_text(folder));
  return v;
}

// The config is reported as it is stored, while proposed_root comes from current_file_root and is
// filled even when config.root is unset.
struct StatusReply {
  ConfigView config;
  std::string proposed_root;
  nlohmann::ordered_json migration;  // null, or the move record
  static constexpr auto json_record =
      json::record({.name = "FileWorkspaceStatus"}, json::field("config", &StatusReply::config),
                   json::field("proposed_root", &StatusReply::proposed_root),
                   json::field("migration", &StatusReply::migration));
};

// The move record with every member, `history` null for a data-folder move; null without one.
Result<nlohmann::ordered_json> move_record(const fs::path& config_file) {
  // A failed read of the move status fails the whole status command, so it is not mistaken for "no
  // move", which is the null on the next line.
  auto status = QV_TRY(fw::read_move_status(config_file));
  if (!status) return nlohmann::ordered_json(nullptr);
  auto record = QV_TRY(fw::move_status_json(*status));
  if (!record.contains("history")) record["history"] = nullptr;
  return record;
}

// The members combine: root alone records a new root, projectId alone prepares that project's
// folder, both do the first and then the second, and neither just asks for the current root. The
// name counts only together with projectId.
struct PrepareArgs {
  std::optional<std::string> root;
  std::optional<std::string> project_id;
  std::optional<std::string> name;
  static constexpr auto json_record = json::record(
      {.name = "FileWorkspacePrepareArgs"}, json::field("root", &PrepareArgs::root),
      json::field("projectId", &PrepareArgs::project_id), json::field("name", &PrepareArgs::name));
};

struct PlaceArgs {
  std::string path;
  // True adds the path to the places, false removes it.
  bool added = false;
  static constexpr auto json_record =
      json::record({.name = "FileWorkspacePlaceArgs"}, json::field("path", &PlaceArgs::path),
                   json::field("added", &PlaceArgs::added));
};

// Places are the same when their components are: separators, "." steps and a trailing "/" do
// not matter, letter case does.
std::string place_key(const fs::path& p) {
  const std::string text = text::normalize_path_text(p);
  // The leading slash is kept apart because the loop drops empty pieces; without it "/a" and "a"
  // would get the same key.
  std::string key = text.starts_with("/") ? "/" : "";
  std::size_t start = 0;
  // The bound is inclusive, yet the loop ends: the last piece sets end to text.size(), so start
  // becomes size + 1. Empty text makes one pass and gives an empty key.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + start, end - start);
    // For the text "/a/./b/" the pieces are "", "a", ".", "b" and "", and the key becomes "/a/b".
    // A ".." piece is kept as it is and not resolved.
    if (!piece.empty() && piece != ".") {
      // A key that is still just "/" already ends in a slash, so the first piece follows without a
      // second one.
      if (!key.empty() && key.back() != '/') key += '/';
      key += piece;
    }
    start = end + 1;
  }
  return key;
}

Result<StatusReply> file_workspace_status(FileWorkspaceCommands deps, CallContext&, lib::NoArgs) {
  auto& state = *deps.workspace;
  StatusReply reply;
  reply.config = view_of(fw::file_workspace_config_snapshot(state));
  reply.proposed_root = text::path_text(fw::current_file_root(state));
  reply.migration = QV_TRY(move_record(state.config_file()));
  return reply;
}

// The chosen root, recorded in canonical form; places and project folders stay.
Result<void> choose_root(fw::FileWorkspaceState& state, const std::string& root) {
  // Probing comes before the config is touched, so a folder that can't be written leaves the
  // recorded root as it was.
  const fs::path canonical = QV_TRY(fw::probe_folder_writable(state.file_env(), fs::path(root)));
  return state.with_config([&](fw::FileWorkspaceConfig& config) -> Result<void> {
    // The change is made on a copy, saved, and only then moved into the live config. If the save
    // fails, QV_TRY returns early and memory keeps the old root.
    fw::FileWorkspaceConfig next = config;
    next.root = canonical;
    QV_TRY(fw::save_file_workspace_config(state.file_env(), state.config_file(), next));
    config = std::move(next);
    return {};
  });
}

lib::Task<std::string> file_workspace_prepare(FileWorkspaceCommands deps, CallContext ctx,
                                              PrepareArgs a) {
  auto workspace = deps.workspace;
  auto result = co_await ctx.blocking([&]() -> Result<fs::path> {
    // The root has to be recorded first, because the calls below work from the workspace's current
    // state. The lambda borrows the arguments by reference, which the suspended coroutine's frame
    // keeps alive.
    if (a.root) QV_TRY(choose_root(*workspace, *a.root));
    if (!a.project_id) return fw::require_file_root(*workspace);
    // The fallback name, "unnamed project", stands in only for an absent name; an empty string is
    // passed on as given.
    return fw::ensure_project_workspace_folder(*workspace, *a.project_id,
                                               a.name.value_or("未命名项目"));
  });
  const fs::path folder = QV_CO_TRY(std::move(result));
  // Access is opened only after the folder work has succeeded, for the returned folder and then
  // for the root, since a project's folder and the root can differ. An error here does not undo a
  // root that was already saved.
  QV_CO_TRY(ctx.app().allow_folder_access(folder));
  QV_CO_TRY(ctx.app().allow_folder_access(fw::current_file_root(*workspace)));
  co_return text::path_text(folder);
}

lib::Task<ConfigView> file_workspace_place(FileWorkspaceCommands deps, CallContext ctx,
                                           PlaceArgs a) {
  auto workspace = deps.workspace;
  auto result = co_await ctx.blocking([&]() -> Result<fw::FileWorkspaceConfig> {
    fs::path place(a.path);
    // Only an added place must exist and be a folder. Removal skips these checks, so a place whose
    // folder has since been deleted can still be taken off the list.
    if (a.added) {
      std::error_code ec;
      place = fs::canonical(place, ec);
      if (ec) return fail(AppError::io(ec));
      // is_directory also returns false on an error, so that case gets the same "please choose a
      // folder" message.
      if (!fs::is_directory(place, ec)) return fail(other_error("请选择文件夹"));
    }
    const std::string key = place_key(place);
    return workspace->with_config(
        [&](fw::FileWorkspaceConfig& config) -> Result<fw::FileWorkspaceConfig> {
          fw::FileWorkspaceConfig next = config;
          // Erasing by key before appending prevents duplicates: with places /a and /b, adding /a
          // again gives /b, /a. Removing a place that isn't listed changes nothing and still
          // returns the config.
          std::erase_if(next.places, [&](const fs::path& p) { return place_key(p) == key; });
          if (a.added) next.places.push_back(place);
          // Saved before the live config is replaced, so a failed write leaves memory unchanged.
          QV_TRY(fw::save_file_workspace_config(workspace->file_env(), workspace->config_file(),
                                                next));
          config = next;
          return next;
        });
  });
  co_return view_of(QV_CO_TRY(std::move(result)));
}

lib::Task<fw::FolderMediaScan> file_workspace_all(FileWorkspaceCommands deps, CallContext ctx,
                                                  lib::NoArgs) {
  // The scan works on a snapshot, so a place added or removed meanwhile does not alter a scan
  // already running.
  const auto config = fw::file_workspace_config_snapshot(*deps.workspace);
  const fs::path library_root = deps.paths->root;
  co_return co_await ctx.blocking([&] {
    auto scan = fw::scan_folder_media(config);
    // Has to follow the scan, since it works on the entries the scan has just produced.
    fw::external_preview_paths(library_root, scan.entries);
    return scan;
  });
}

}  // namespace

// Registration stops at the first row that fails and returns its error; rows attached before it
// are not removed here. The handler's signature picks the add overload: the status command returns
// a plain Result, the others a Task.
Result<void> register_file_workspace_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<FileWorkspaceCommands> rows(dispatcher, deps);
  QV_TRY(rows.add("file_workspace_status", file_workspace_status));
  QV_TRY(rows.add("file_workspace_prepare", file_workspace_prepare));
  QV_TRY(rows.add("file_workspace_place", file_workspace_place));
  QV_TRY(rows.add("file_workspace_all", file_workspace_all));
  return {};
}

}  // namespace qv::commands
