// What the shell commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "db/database.h"

namespace qv::commands {

struct ShellCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;

  static ShellCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
