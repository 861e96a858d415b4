// What the ComfyUI video commands are built with.
#pragma once

#include <memory>

#include "comfy/comfy_progress.h"
#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "net/cloud_access.h"
#include "support/async_semaphore.h"

namespace qv::commands {

// What the local video commands take.
struct VideoCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<net::CloudAccess> cloud;
  std::shared_ptr<comfy::ComfyProgressRegistry> progress;
  // Every call of the command, its downloads and cancel loops included, runs alone, in order.
  std::shared_ptr<AsyncSemaphore> lock;

  static VideoCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
