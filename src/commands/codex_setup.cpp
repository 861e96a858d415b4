/*
 * Builds the emitter that passes Codex events to the app handle; it holds a plain pointer, so the
 * handle must outlive it.
 */
#include "commands/codex_setup.h"

namespace qv::commands {

providers::codex::CodexEventEmitter codex_event_emitter(const lib::CallContext& ctx) {
  lib::AppHandle* app = &ctx.app();
  return [app](std::string_view event, nlohmann::json payload) { app->emit_event(event, payload); };
}

}  // namespace qv::commands
