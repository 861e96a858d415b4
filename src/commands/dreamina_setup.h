// What the Dreamina commands share: the limits, install configuration and health cache they are
// built with, and the emitter of their events.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "lib/dispatcher.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/dreamina_install.h"
#include "providers/dreamina/dreamina_login.h"

namespace qv::commands {

struct DreaminaCommands {
  providers::dreamina::DreaminaLimits limits;
  providers::dreamina::DreaminaInstallConfig install;
  std::shared_ptr<providers::dreamina::DreaminaHealthCache> health;
  std::shared_ptr<providers::dreamina::DreaminaSetup> setup;

  static DreaminaCommands from(const CommandDeps& d);
};

providers::dreamina::DreaminaEventEmitter dreamina_event_emitter(const lib::CallContext& ctx);

}  // namespace qv::commands
