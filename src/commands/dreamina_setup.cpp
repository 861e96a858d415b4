/*
 * Looks up the Dreamina limits, install configuration and health cache in the app's state, falling
 * back to default values or the provider's shared cache when none is set there, and makes the
 * function that sends Dreamina events through the app.
 */
#include "commands/dreamina_setup.h"

namespace qv::commands {

namespace jm = providers::dreamina;

jm::DreaminaLimits dreamina_limits(const lib::CallContext& ctx) {
  auto set = ctx.app().state().try_get<jm::DreaminaLimits>();
  return set ? *set : jm::DreaminaLimits{};
}

jm::DreaminaInstallConfig dreamina_install_config(const lib::CallContext& ctx) {
  auto set = ctx.app().state().try_get<jm::DreaminaInstallConfig>();
  return set ? *set : jm::DreaminaInstallConfig{};
}

jm::DreaminaHealthCache& dreamina_cache(const lib::CallContext& ctx) {
  auto set = ctx.app().state().try_get<jm::DreaminaHealthCache>();
  return set ? *set : jm::dreamina_health_cache();
}

jm::DreaminaEventEmitter dreamina_event_emitter(const lib::CallContext& ctx) {
  // The emitter keeps a pointer to the app and not the call context, so it may be used after the
  // call has ended, but not after the app is gone.
  lib::AppHandle* app = &ctx.app();
  return [app](std::string_view event, nlohmann::json payload) { app->emit_event(event, payload); };
}

}  // namespace qv::commands
