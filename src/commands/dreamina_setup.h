// What the Dreamina commands share: the limits, install configuration and health cache they use
// (the product's unless a test has registered its own) and the emitter of their events.
#pragma once

#include "lib/dispatcher.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/dreamina_install.h"
#include "providers/dreamina/dreamina_login.h"

namespace qv::commands {

providers::dreamina::DreaminaLimits dreamina_limits(const lib::CallContext& ctx);
providers::dreamina::DreaminaInstallConfig dreamina_install_config(const lib::CallContext& ctx);
providers::dreamina::DreaminaHealthCache& dreamina_cache(const lib::CallContext& ctx);
providers::dreamina::DreaminaEventEmitter dreamina_event_emitter(const lib::CallContext& ctx);

}  // namespace qv::commands
