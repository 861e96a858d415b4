// What the local agent commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "db/database.h"

namespace qv::commands {

struct LocalAgentCommands {
  std::shared_ptr<db::Database> db;
  static LocalAgentCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
