// What the generation job commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "generation/generation_service.h"

namespace qv::commands {

struct JobCommands {
  std::shared_ptr<generation::GenerationService> service;
  static JobCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
