// What the library command families share: the dependencies they are built with, and the argument
// records of several families.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "commands/command_args.h"
#include "commands/family_rows.h"
#include "core/assets/asset_queries.h"
#include "core/assets/library_paths.h"
#include "core/events.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "lib/autoname_hook.h"
#include "lib/command_rows.h"
#include "lib/library_descriptions.h"
#include "lib/settings.h"

namespace qv::commands::library_detail {

// What a library family's handlers take.
struct LibraryCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  // None: such a library keeps new files under images/ and manages only its own folders.
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<lib::SettingsState> settings;
  std::shared_ptr<lib::AutoNaming> naming;

  static LibraryCommands from(const CommandDeps& d);
};
using LibraryRows = FamilyRows<LibraryCommands>;

// A change of project membership or of assets: the project list first, then the library.
inline void emit_projects_and_library_changed(const lib::CallContext& ctx) {
  ctx.app().emit_event(core::events::kProjectsChanged, nullptr);
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
}

// The project filter of the paged listings: hiding project assets follows the setting, read
// once when the call starts, and never applies when a project is named.
inline core::assets::ProjectFilter listing_filter(const LibraryCommands& library,
                                                  std::optional<std::string> project_id) {
  const bool hide = lib::settings_snapshot(*library.settings).hide_project_assets && !project_id;
  return core::assets::ProjectFilter{std::move(project_id), hide};
}

// The page of a listing's arguments (`limit` and `offset` members).
template <class A>
core::assets::Page page_of(const A& args) {
  return core::assets::Page{args.limit, args.offset};
}

}  // namespace qv::commands::library_detail
