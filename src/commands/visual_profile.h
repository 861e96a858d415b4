// What the visual profile commands are built with.
#pragma once

#include <memory>

#include "cloud/auth_client.h"
#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "net/cloud_access.h"

namespace qv::commands {

// The library, the signed cloud door and the account client (whose HTTP settings the result
// download shares).
struct VisualProfileCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<net::CloudAccess> cloud;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<cloud::AuthClient> auth;
  std::shared_ptr<const core::ProviderTable> providers;
  static VisualProfileCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
