#include "commands/codex_setup.h"

namespace qv::commands {

codex::codex_cli::CodexSetupTimings codex_setup_timings(const lib::CallContext& ctx) {
  auto set = ctx.app().state().try_get<codex::codex_cli::CodexSetupTimings>();
  return set ? *set : codex::codex_cli::CodexSetupTimings{};
}

codex::install::CodexInstallConfig codex_install_config(const lib::CallContext& ctx) {
  auto set = ctx.app().state().try_get<codex::install::CodexInstallConfig>();
  return set ? *set : codex::install::CodexInstallConfig{};
}

codex::codex_cli::CodexEventEmitter codex_event_emitter(const lib::CallContext& ctx) {
  lib::AppHandle* app = &ctx.app();
  return [app](std::string_view event, nlohmann::json payload) { app->emit_event(event, payload); };
}

}  // namespace qv::commands
