// What the Codex setup commands share: the waits and registries they use (the product's unless
// a test has registered its own) and the emitter that sends their events to the pages.
#pragma once

#include "lib/dispatcher.h"
#include "providers/codex/codex_account.h"
#include "providers/codex/codex_installer.h"

namespace qv::commands {

providers::codex::CodexSetupTimings codex_setup_timings(const lib::CallContext& ctx);
providers::codex::CodexInstallConfig codex_install_config(const lib::CallContext& ctx);
providers::codex::CodexEventEmitter codex_event_emitter(const lib::CallContext& ctx);

}  // namespace qv::commands
