// Renaming, deleting and showing assets' files: rename, the deletions, the library visibility
// of canvas images, and handing files to the desktop to open or reveal.
#include <filesystem>
#include <system_error>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/asset_delete.h"
#include "core/assets/asset_location.h"
#include "core/assets/asset_rename.h"
#include "core/events.h"
#include "core/projects/asset_removal.h"
#include "core/projects/library_visibility.h"
#include "lib/command_rows.h"
#include "platform/system_open.h"

namespace qv::commands {
namespace {

using lib::CallContext;
using namespace library_detail;
using platform::SystemOpenAction;

// Runs the file actions a page can ask for, on stored assets and on paths it names. The handlers
// that touch the library copy the shared pointers they need out of LibraryCommands, do the slow
// work inside ctx.blocking and unwrap its result with QV_CO_TRY, so a failure ends the call before
// an event goes out. Handlers that change something emit change events after success; those that
// open or reveal a file emit none. Paths from the page and files found by asset id both end in
// platform::launch_system_open, told apart by SystemOpenAction.
struct RenameAssetArgs {
  std::string id;
  std::string new_name;
  static constexpr auto json_record =
      json::record({.name = "RenameAssetArgs"}, json::field("id", &RenameAssetArgs::id),
                   json::field("newName", &RenameAssetArgs::new_name));
};

// The mode arrives as text and is turned into a typed value before the deletion starts; the
// project id may be absent and is passed on as it came.
struct DeleteWithModeArgs {
  std::string id;
  std::string mode;
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "DeleteWithModeArgs"}, json::field("id", &DeleteWithModeArgs::id),
                   json::field("mode", &DeleteWithModeArgs::mode),
                   json::field("projectId", &DeleteWithModeArgs::project_id));
};

struct CanvasVisibilityArgs {
  std::string project_id;
  std::string asset_id;
  bool visible = false;
  static constexpr auto json_record = json::record(
      {.name = "CanvasVisibilityArgs"}, json::field("projectId", &CanvasVisibilityArgs::project_id),
      json::field("assetId", &CanvasVisibilityArgs::asset_id),
      json::field("visible", &CanvasVisibilityArgs::visible));
};

// The page hands over any text: only an existing regular file (links followed) is handed on.
Result<void> open_existing_file(const std::string& path, SystemOpenAction action) {
  // With an error_code the status call reports a failed lookup through ec instead of throwing. A
  // missing path, a folder or a device all end in the same message, so revealing a folder by path
  // is refused too.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) {
    return fail(other_error("文件不存在: " + path));
  }
  return platform::launch_system_open(path, action);
}

// The arguments live in the coroutine's frame, so the lambda can borrow them by reference while
// the call is suspended.
lib::Task<std::nullptr_t> open_page_path(CallContext ctx, PathArgs a, SystemOpenAction action) {
  auto done = co_await ctx.blocking([&] { return open_existing_file(a.path, action); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// Not a coroutine itself: it returns the task of open_page_path. Both arguments are moved into
// that coroutine's by-value parameters, so the task holds no reference to this function's locals.
lib::Task<std::nullptr_t> reveal_path_in_explorer(CallContext ctx, PathArgs a) {
  return open_page_path(std::move(ctx), std::move(a), SystemOpenAction::kReveal);
}

lib::Task<std::nullptr_t> open_path_with_system(CallContext ctx, PathArgs a) {
  return open_page_path(std::move(ctx), std::move(a), SystemOpenAction::kOpen);
}

lib::Task<std::nullptr_t> reveal_asset_folder(LibraryCommands library, CallContext ctx, IdArgs a) {
  auto db = library.db;
  // The return type is spelled out because the early exit of QV_TRY and the launch result must
  // both become a Result<void>.
  auto done = co_await ctx.blocking([&]() -> Result<void> {
    // The path comes from the asset's id, not from the page; a failed lookup returns here and
    // nothing is launched.
    auto file = QV_TRY(core::assets::existing_asset_file(*db, a.id));
    return platform::launch_system_open(file, SystemOpenAction::kReveal);
  });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<std::nullptr_t> rename_asset(LibraryCommands library, CallContext ctx,
                                       RenameAssetArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  // May be empty for a library without a workspace, so it is passed on as a raw pointer that can
  // be null, while paths and db are dereferenced.
  auto folder = library.workspace;
  auto done = co_await ctx.blocking([&] {
    return core::assets::rename_asset_blocking(*paths, folder.get(), *db, a.id, a.new_name);
  });
  QV_CO_TRY(std::move(done));
  // The event names the one asset that changed, unlike the deletions below, which send no id.
  ctx.app().emit_event(core::events::kAssetsChanged, {{"id", a.id}});
  co_return nullptr;
}

lib::Task<std::nullptr_t> delete_asset(LibraryCommands library, CallContext ctx, IdArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  auto done = co_await ctx.blocking(
      [&] { return core::assets::delete_asset_blocking(*paths, folder.get(), *db, a.id); });
  QV_CO_TRY(std::move(done));
  // Reached only after a successful deletion. Both lists are announced, where a rename announces
  // the assets alone.
  emit_projects_and_library_changed(ctx);
  co_return nullptr;
}

lib::Task<core::projects::AssetRemovalOutcome> delete_asset_with_mode(LibraryCommands library,
                                                                      CallContext ctx,
                                                                      DeleteWithModeArgs a) {
  // Parsed before any blocking work is queued: a mode the parser rejects ends the call with
  // nothing deleted and no event.
  auto mode = QV_CO_TRY(core::projects::parse_asset_removal_mode(a.mode));
  auto db = library.db;
  auto paths = library.paths;
  auto folder = library.workspace;
  auto outcome_result = co_await ctx.blocking([&] {
    return core::projects::delete_asset_with_mode_blocking(*paths, folder.get(), *db, a.id, mode,
                                                           a.project_id);
  });
  // Unwrapped ahead of the events so that a failed removal stays silent; the outcome itself is the
  // reply.
  const auto outcome = QV_CO_TRY(std::move(outcome_result));
  emit_projects_and_library_changed(ctx);
  co_return outcome;
}

lib::Task<std::nullptr_t> set_canvas_asset_library_visibility(LibraryCommands library,
                                                              CallContext ctx,
                                                              CanvasVisibilityArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] {
    // Both ids are plain strings passed by position, project first and asset second, so swapping
    // them would still compile.
    return core::projects::set_canvas_asset_library_visibility_blocking(*db, a.project_id,
                                                                        a.asset_id, a.visible);
  });
  QV_CO_TRY(std::move(done));
  emit_projects_and_library_changed(ctx);
  co_return nullptr;
}

}  // namespace

// Each name is the text a page calls the handler by. The first row that cannot be added ends the
// registration with its error, and the rows after it are not tried.
Result<void> register_library_asset_file_commands(lib::Dispatcher& dispatcher,
                                                  const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("rename_asset", rename_asset));
  QV_TRY(d.add("delete_asset", delete_asset));
  QV_TRY(d.add("delete_asset_with_mode", delete_asset_with_mode));
  QV_TRY(d.add("set_canvas_asset_library_visibility", set_canvas_asset_library_visibility));
  // This handler and the next take no LibraryCommands, since they work on a path alone; they are
  // added through the same rows object.
  QV_TRY(d.add("reveal_path_in_explorer", reveal_path_in_explorer));
  QV_TRY(d.add("open_path_with_system", open_path_with_system));
  QV_TRY(d.add("reveal_asset_folder", reveal_asset_folder));
  return {};
}

}  // namespace qv::commands
