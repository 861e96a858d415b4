// What the Codex setup commands share: the waits and the install configuration they are built
// with, and the emitter that sends their events to the pages.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "lib/dispatcher.h"
#include "providers/codex/codex_account.h"
#include "providers/codex/codex_installer.h"
#include "providers/codex/codex_setup_slot.h"

namespace qv::commands {

struct CodexCommands {
  providers::codex::CodexSetupTimings timings;
  providers::codex::CodexInstallConfig install;
  std::shared_ptr<providers::codex::CodexSetup> setup;

  static CodexCommands from(const CommandDeps& d);
};

providers::codex::CodexEventEmitter codex_event_emitter(const lib::CallContext& ctx);

}  // namespace qv::commands
