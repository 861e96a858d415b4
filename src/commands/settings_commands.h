// What the settings commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "lib/settings.h"

namespace qv::commands {

struct SettingsCommands {
  std::shared_ptr<lib::SettingsState> settings;
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;

  static SettingsCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
