// What the cloud Agent run commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/agent_runs/agent_run_function.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "generation/engines.h"
#include "lib/settings.h"
#include "support/async_semaphore.h"
#include "support/keyed_locks.h"

namespace qv::commands {

// Copying this struct copies handles, not the objects behind them, so copies wait on the same
// semaphore and the same lock sets. That sharing is what lets separate calls hold one another
// back; a fresh instance placed in one copy would no longer exclude work admitted through the
// others. A holder also keeps each object alive.
struct AgentRunCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::agent_runs::AgentRunFunction> cloud;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<lib::SettingsState> settings;
  std::shared_ptr<generation::GenerationEngines> engines;
  std::shared_ptr<AsyncSemaphore> dreamina_lock;
  std::shared_ptr<KeyedAsyncLocks> ingest_locks;
  std::shared_ptr<KeyedAsyncLocks> task_locks;
  // Pointer to const: the provider table can be read through this handle but not changed.
  std::shared_ptr<const core::ProviderTable> providers;

  static AgentRunCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
