// get_settings, update_settings, and migrate_library_root, which copies the library to a new
// root that the next start opens.
#include "commands/settings_commands.h"

#include "commands/register.h"
#include "core/events.h"
#include "core/migrate/library_move.h"
#include "lib/command_rows.h"
#include "lib/settings.h"
#include "support/json_write.h"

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

struct MigrateLibraryRootArgs {
  std::string new_root;
  static constexpr auto json_record =
      json::record({.name = "MigrateLibraryRootArgs"},
                   json::field("newRoot", &MigrateLibraryRootArgs::new_root));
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

lib::Task<std::nullptr_t> migrate_library_root(SettingsCommands deps, CallContext ctx,
                                               MigrateLibraryRootArgs a) {
  auto state = deps.settings;
  auto db = deps.db;
  auto paths = deps.paths;
  lib::AppHandle* app = &ctx.app();
  auto moved = co_await ctx.blocking([&] {
    return core::migrate::migrate_library(
        *db, *paths, a.new_root, [app](const core::migrate::MigrateProgress& p) {
          app->emit_ordered_event(core::events::kMigrateProgress, json::write_json(p));
        });
  });
  const std::string new_root = QV_CO_TRY(std::move(moved));
  auto saved = state->update([&](const AppSettings& current) {
    AppSettings next = current;
    next.library_root = new_root;
    return next;
  });
  if (!saved) {
    // The program goes on with its library, so it must be able to write it again.
    (void)core::migrate::abandon_library_move(*db, std::filesystem::path(new_root));
    co_return fail(saved.error());
  }
  co_return nullptr;
}

}  // namespace

Result<void> register_settings_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<SettingsCommands> d(dispatcher, deps);
  QV_TRY(d.add("get_settings", get_settings));
  QV_TRY(d.add("update_settings", update_settings));
  QV_TRY(d.add("migrate_library_root", migrate_library_root));
  return {};
}

}  // namespace qv::commands
