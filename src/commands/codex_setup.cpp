#include "commands/codex_setup.h"

namespace qv::commands {

providers::codex::CodexSetupTimings codex_setup_timings(const lib::CallContext& ctx) {
  auto set = ctx.app().state().try_get<providers::codex::CodexSetupTimings>();
  return set ? *set : providers::codex::CodexSetupTimings{};
}

providers::codex::CodexInstallConfig codex_install_config(const lib::CallContext& ctx) {
  auto set = ctx.app().state().try_get<providers::codex::CodexInstallConfig>();
  return set ? *set : providers::codex::CodexInstallConfig{};
}

providers::codex::CodexEventEmitter codex_event_emitter(const lib::CallContext& ctx) {
  lib::AppHandle* app = &ctx.app();
  return [app](std::string_view event, nlohmann::json payload) { app->emit_event(event, payload); };
}

}  // namespace qv::commands
