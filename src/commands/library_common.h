// What the library command families share: the database, library paths and settings they take
// from the application, and the argument records of several families.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/command_args.h"
#include "core/assets/asset_queries.h"
#include "core/assets/library_paths.h"
#include "core/events.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "lib/command_rows.h"
#include "lib/library_descriptions.h"
#include "lib/settings.h"

namespace qv::commands::library_detail {

inline Result<std::shared_ptr<db::Database>> library_db(const lib::CallContext& ctx) {
  return ctx.state<db::Database>("db");
}

inline Result<std::shared_ptr<core::assets::LibraryPaths>> library_paths(
    const lib::CallContext& ctx) {
  return ctx.state<core::assets::LibraryPaths>("paths");
}

// The data-folder state, or null when none is registered: such a library keeps new files under
// images/ and manages only its own folders.
inline std::shared_ptr<core::file_workspace::FileWorkspaceState> data_folder(
    const lib::CallContext& ctx) {
  return ctx.app().state().try_get<core::file_workspace::FileWorkspaceState>();
}

// A change of project membership or of assets: the project list first, then the library.
inline void emit_projects_and_library_changed(const lib::CallContext& ctx) {
  ctx.app().emit_event(core::events::kProjectsChanged, nullptr);
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
}

// The project filter of the paged listings: hiding project assets follows the setting, read
// once when the call starts, and never applies when a project is named.
inline Result<core::assets::ProjectFilter> listing_filter(const lib::CallContext& ctx,
                                                          std::optional<std::string> project_id) {
  auto settings = QV_TRY(ctx.state<lib::SettingsState>("settings"));
  const bool hide = lib::settings_snapshot(*settings).hide_project_assets && !project_id;
  return core::assets::ProjectFilter{std::move(project_id), hide};
}

// The page of a listing's arguments (`limit` and `offset` members).
template <class A>
core::assets::Page page_of(const A& args) {
  return core::assets::Page{args.limit, args.offset};
}

}  // namespace qv::commands::library_detail
