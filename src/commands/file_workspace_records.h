// What the data-folder record commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/file_workspace/state.h"
#include "db/database.h"

namespace qv::commands {

struct RecordCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;

  static RecordCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
