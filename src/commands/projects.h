// What the project commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/projects/projects.h"
#include "db/database.h"
#include "lib/autoname_hook.h"

namespace qv::commands {

// What the project commands take.
struct ProjectCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<core::projects::ActiveProjectState> active_project;
  std::shared_ptr<lib::AutoNaming> naming;

  static ProjectCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
