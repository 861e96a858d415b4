// What the Virid OD card commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/provider_traits.h"
#include "db/database.h"

namespace qv::providers::codex {
// Declaring the class is enough here, since the struct below holds it only through a shared_ptr;
// code that calls into the runs must include the full type.
class CardCodexRuns;
}

namespace qv::commands {

struct AgentDsCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<providers::codex::CardCodexRuns> runs;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  // Shared as const, so the commands can read the table but not change it.
  std::shared_ptr<const core::ProviderTable> providers;

  static AgentDsCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
