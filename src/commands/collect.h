// What the collect commands are built with.
#pragma once

#include <memory>

#include "collect/ws_server/extension_status.h"
#include "commands/family_rows.h"

namespace qv::commands {

struct CollectCommands {
  std::shared_ptr<collect::ExtensionStatus> extension;

  static CollectCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
