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

lib::Task<AppSettings> get_settings(CallContext ctx, lib::NoArgs) {
  auto state = QV_CO_TRY(ctx.state<SettingsState>("settings"));
  co_return lib::settings_snapshot(*state);
}

lib::Task<std::nullptr_t> update_settings(CallContext ctx, UpdateSettingsArgs a) {
  auto state = QV_CO_TRY(ctx.state<SettingsState>("state"));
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

Result<void> register_settings_commands(lib::Dispatcher& d) {
  QV_TRY(d.add("get_settings", get_settings));
  QV_TRY(d.add("update_settings", update_settings));
  return {};
}

}  // namespace qv::commands
