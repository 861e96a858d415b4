// What the source browser capture commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "lib/autoname_hook.h"
#include "net/cloud_access.h"
#include "understanding/understand.h"

namespace qv::core::local_classification::explorer {
// Bundles the shared services and settings that a source browser capture works with, filled by
// from out of the commands' common dependencies. The analysis class is only declared here, since a
// shared_ptr member accepts an incomplete type; code that calls into it needs the class's own
// header.
class ExplorerAnalysis;
}

namespace qv::commands {

struct CaptureCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<core::assets::LibraryPaths> paths;
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace;
  std::shared_ptr<lib::AutoNaming> naming;
  std::shared_ptr<core::local_classification::explorer::ExplorerAnalysis> explorer;
  std::shared_ptr<net::CloudAccess> cloud;
  understanding::UnderstandSettings understand;
  static CaptureCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
