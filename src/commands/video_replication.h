// What the video replication commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "commands/video_replication_state.h"
#include "core/assets/library_paths.h"
#include "db/database.h"
#include "net/cloud_access.h"

namespace qv::commands {

// Bundles the services of a video replication call; from fills it out of the common dependencies,
// and the shared state member links calls that each hold their own copy.
struct ReplicationCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<net::CloudAccess> cloud;
  std::shared_ptr<ReplicationState> state;

  static ReplicationCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
