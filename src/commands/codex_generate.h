// What the Codex generation commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "generation/generation_service.h"

namespace qv::commands {

struct GenerateCommands {
  std::shared_ptr<generation::GenerationService> service;
  static GenerateCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
