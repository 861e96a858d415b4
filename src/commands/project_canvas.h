// What the project canvas commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/file_workspace/state.h"
#include "db/database.h"

namespace qv::commands {

// Materializing also creates the project's folder, so it takes the data-folder state.
struct MaterializeCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;

  static MaterializeCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
