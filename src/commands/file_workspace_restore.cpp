// Restoring library records from the side records in a folder: the preview (what would happen,
// and its token) and the restore that applies it while the token still holds.
#include "commands/file_workspace_restore.h"

#include <filesystem>
#include <optional>

#include "commands/register.h"
#include "core/events.h"
#include "core/file_workspace/restore_apply.h"
#include "core/file_workspace/restore_plan.h"
#include "db/database.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
namespace fw = core::file_workspace;

namespace {

struct RestorePreviewArgs {
  std::string root;
  bool recursive = false;
  static constexpr auto json_record =
      json::record({.name = "RestorePreviewArgs"}, json::field("root", &RestorePreviewArgs::root),
                   json::field("recursive", &RestorePreviewArgs::recursive));
};

struct RestoreArgs {
  std::string root;
  bool recursive = false;
  std::string token;
  static constexpr auto json_record = json::record(
      {.name = "RestoreArgs"}, json::field("root", &RestoreArgs::root),
      json::field("recursive", &RestoreArgs::recursive), json::field("token", &RestoreArgs::token));
};

lib::Task<fw::RestorePlan> file_workspace_restore_preview(RestoreCommands deps, CallContext ctx,
                                                          RestorePreviewArgs a) {
  auto db = deps.db;
  auto plan = co_await ctx.blocking([&] { return fw::preview_restore(*db, a.root, a.recursive); });
  co_return QV_CO_TRY(std::move(plan));
}

lib::Task<fw::RestoreCounts> file_workspace_restore(RestoreCommands deps, CallContext ctx,
                                                    RestoreArgs a) {
  auto db = deps.db;
  const std::filesystem::path library_root = deps.paths->root;
  std::optional<std::filesystem::path> restored;
  auto counts = co_await ctx.blocking([&]() -> Result<fw::RestoreCounts> {
    auto applied = QV_TRY(fw::apply_restore(*db, library_root, a.root, a.recursive, a.token));
    std::error_code ec;
    if (auto folder = std::filesystem::canonical(a.root, ec); !ec) restored = std::move(folder);
    return applied;
  });
  auto done = QV_CO_TRY(std::move(counts));
  // The restored files stay where they are, so the pages must be able to show them; but only
  // once the restore has succeeded, and only that folder: a refused call from a page must not
  // open any folder to it. A folder gone since the commit has nothing left to show.
  if (restored) QV_CO_TRY(ctx.app().allow_folder_access(*restored));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  ctx.app().emit_event(core::events::kExternalFilesChanged, nullptr);
  co_return done;
}

}  // namespace

Result<void> register_file_workspace_restore_commands(lib::Dispatcher& dispatcher,
                                                      const DepsRef& deps) {
  FamilyRows<RestoreCommands> d(dispatcher, deps);
  QV_TRY(d.add("file_workspace_restore_preview", file_workspace_restore_preview));
  QV_TRY(d.add("file_workspace_restore", file_workspace_restore));
  return {};
}

}  // namespace qv::commands
