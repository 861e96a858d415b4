// What the data-folder restore commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "db/database.h"

namespace qv::commands {

struct RestoreCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;

  static RestoreCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
