// What the cloud account commands are built with.
#pragma once

#include <memory>

#include "cloud/auth_client.h"
#include "commands/family_rows.h"

namespace qv::commands {

struct CloudCommands {
  std::shared_ptr<cloud::AuthClient> auth;

  static CloudCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
