// What the data-folder move commands are built with.
#pragma once

#include <functional>
#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::commands {

// Whether the local classifier is working right now; its failure is the command's error. Setup
// wires it to the classifier's status; unset means never busy.
using ClassifierBusy = std::function<Result<bool>()>;

struct MoveCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  ClassifierBusy classifier_busy;

  static MoveCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
