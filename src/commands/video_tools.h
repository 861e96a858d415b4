// What the video tool commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/async_semaphore.h"

namespace qv::commands {

struct VideoToolCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  // One trim at a time (a second is refused); posters queue.
  std::shared_ptr<AsyncSemaphore> trim_permit;
  std::shared_ptr<AsyncSemaphore> poster_permit;

  static VideoToolCommands from(const CommandDeps& d, std::shared_ptr<AsyncSemaphore> trim,
                                std::shared_ptr<AsyncSemaphore> poster);
};

}  // namespace qv::commands
