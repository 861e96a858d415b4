// get_settings and update_settings (migrate_library_root lands with the library moves).
#include "commands/register.h"
#include "lib/settings.h"
#include "support/json_write.h"

namespace qv::commands {

using lib::AppSettings;
using lib::CallContext;
using lib::CommandTask;
using lib::SettingsState;

Result<void> register_settings_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("get_settings", [](CallContext ctx) -> CommandTask {
    auto state = QV_CO_TRY(ctx.state<SettingsState>("settings"));
    co_return json::write_json(lib::settings_snapshot(*state));
  }));

  QV_TRY(d.add_spawned("update_settings", [](CallContext ctx) -> CommandTask {
    auto incoming = QV_CO_TRY(ctx.arg<AppSettings>("settings"));
    auto state = QV_CO_TRY(ctx.state<SettingsState>("state"));
    // The shortcuts change only through the screenshot command, which validates and
    // registers them; whatever the page sent for them is ignored.
    QV_CO_TRY(state->update([&](const AppSettings& current) {
      AppSettings next = std::move(incoming);
      next.screenshot_shortcuts = current.screenshot_shortcuts;
      return next;
    }));
    co_return nullptr;
  }));
  return {};
}

}  // namespace qv::commands
