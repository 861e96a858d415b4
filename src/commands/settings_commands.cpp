// get_settings and update_settings (migrate_library_root lands with the library moves).
#include "commands/register.h"
#include "lib/command_rows.h"
#include "lib/settings.h"

namespace qv::commands {

using lib::AppSettings;
using lib::CallContext;
using lib::SettingsState;

namespace {

struct UpdateSettingsArgs {
  AppSettings settings;
  static constexpr auto json_record = json::record(
      {.name = "UpdateSettingsArgs"}, json::field("settings", &UpdateSettingsArgs::settings));
};

struct SettingsCommands {
  std::shared_ptr<SettingsState> settings;

  static SettingsCommands from(const CommandDeps& d) { return {d.settings}; }
};

lib::Task<AppSettings> get_settings(SettingsCommands deps, CallContext, lib::NoArgs) {
  auto state = deps.settings;
  co_return lib::settings_snapshot(*state);
}

lib::Task<std::nullptr_t> update_settings(SettingsCommands deps, CallContext,
                                          UpdateSettingsArgs a) {
  auto state = deps.settings;
  // The shortcuts change only through the screenshot command, which validates and registers
  // them; whatever the page sent for them is ignored.
  QV_CO_TRY(state->update([&](const AppSettings& current) {
    AppSettings next = std::move(a.settings);
    next.screenshot_shortcuts = current.screenshot_shortcuts;
    return next;
  }));
  co_return nullptr;
}

}  // namespace

Result<void> register_settings_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<SettingsCommands> d(dispatcher, deps);
  QV_TRY(d.add("get_settings", get_settings));
  QV_TRY(d.add("update_settings", update_settings));
  return {};
}

}  // namespace qv::commands
