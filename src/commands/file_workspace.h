// What the data-folder commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"

namespace qv::commands {

struct FileWorkspaceCommands {
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<core::assets::LibraryPaths> paths;

  static FileWorkspaceCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
