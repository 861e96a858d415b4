// What the Agent Z commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "db/database.h"

namespace qv::providers::agent_z {
class AgentTerminals;
}

namespace qv::commands {

struct AgentZCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<providers::agent_z::AgentTerminals> terminals;
  static AgentZCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
