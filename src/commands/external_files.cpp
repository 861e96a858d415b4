// Files outside the library: references used in place (register, list, relocate or accept,
// copy in), the local file browser with its previews and viewer, and renaming or deleting an
// asset's file on disk.
#include "commands/external_files.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commands/command_args.h"
#include "commands/register.h"
#include "core/assets/asset.h"
#include "core/events.h"
#include "core/external_files/local_files.h"
#include "core/external_files/references.h"
#include "core/file_workspace/external_preview.h"
#include "core/file_workspace/folder_browse.h"
#include "db/database.h"
#include "lib/command_rows.h"
#include "support/async_semaphore.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
namespace fw = core::file_workspace;
namespace xf = core::external_files;
namespace fs = std::filesystem;

namespace {

// The project is required here, so the optional ProjectIdArgs does not fit.
struct ProjectReferencesArgs {
  std::string project_id;
  static constexpr auto json_record =
      json::record({.name = "ProjectReferencesArgs"},
                   json::field("projectId", &ProjectReferencesArgs::project_id));
};

struct UpdateReferenceArgs {
  std::string asset_id;
  std::string path;
  bool accept_changes = false;
  static constexpr auto json_record = json::record(
      {.name = "UpdateReferenceArgs"}, json::field("assetId", &UpdateReferenceArgs::asset_id),
      json::field("path", &UpdateReferenceArgs::path),
      json::field("acceptChanges", &UpdateReferenceArgs::accept_changes));
};

// Each field may be left out. A call with only a path is browsed from offset 0 with all set to
// false, and a missing path is handed on as missing for browse_folder to interpret.
struct BrowseArgs {
  std::optional<std::string> path;
  std::optional<std::uint64_t> offset;
  std::optional<bool> all;
  static constexpr auto json_record = json::record(
      {.name = "BrowseArgs"}, json::field("path", &BrowseArgs::path),
      json::field("offset", &BrowseArgs::offset), json::field("all", &BrowseArgs::all));
};

// The id and the path are both handed to the core rename along with the new name; this layer does
// not compare them with each other.
struct LocalRenameArgs {
  std::string asset_id;
  std::string path;
  std::string name;
  static constexpr auto json_record = json::record(
      {.name = "LocalRenameArgs"}, json::field("assetId", &LocalRenameArgs::asset_id),
      json::field("path", &LocalRenameArgs::path), json::field("name", &LocalRenameArgs::name));
};

struct LocalDeleteArgs {
  std::string asset_id;
  std::string path;
  static constexpr auto json_record =
      json::record({.name = "LocalDeleteArgs"}, json::field("assetId", &LocalDeleteArgs::asset_id),
                   json::field("path", &LocalDeleteArgs::path));
};

// Previews that have to be made, across all callers of the browser: at most four at a time,
// first come first served. Cache hits never wait for one.
std::shared_ptr<AsyncSemaphore> preview_limiter() {
  // A function-local static is made once, on the first call, and later calls get the same object.
  // Without static each caller would have its own four permits and the shared limit would be lost.
  static const auto permits = AsyncSemaphore::create(4);
  return permits;
}

// The asset's file becomes loadable by the pages; an asset without a stored file is left alone.
Result<void> allow_asset_file_access(lib::AppHandle& app, const core::assets::Asset& asset) {
  // This has to count as success, because the handlers pass the result through QV_CO_TRY and an
  // error would fail a command whose main work is already done.
  if (!asset.store_path) return {};
  return app.allow_file_access(fs::path(*asset.store_path));
}

// Handlers call this only after the core call has succeeded, so a failed update, copy, rename or
// delete does not make the pages reload. Both events carry a null payload, so a listener learns
// that something changed but not which asset.
void notify_local_files_changed(const CallContext& ctx) {
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  ctx.app().emit_event(core::events::kExternalFilesChanged, nullptr);
}

lib::Task<core::assets::Asset> external_files_index(ExternalFileCommands deps, CallContext ctx,
                                                    PathArgs a) {
  // The work on disk and database goes through ctx.blocking so that it does not hold up the
  // coroutine's thread. Capturing by reference works because deps and a live in the coroutine
  // frame, which stays in place while the handler waits.
  auto result = co_await ctx.blocking(
      [&] { return xf::reference_external_file(*deps.db, *deps.paths, a.path); });
  auto asset = QV_CO_TRY(std::move(result));
  // Access is granted before the reply goes out, so the page can load the file as soon as it has
  // the asset.
  QV_CO_TRY(allow_asset_file_access(ctx.app(), asset));
  co_return asset;
}

// Only reads: no event is sent, and no file access is granted here for the files that are listed.
lib::Task<std::vector<xf::ExternalReference>> external_files_references(ExternalFileCommands deps,
                                                                        CallContext ctx,
                                                                        ProjectReferencesArgs a) {
  auto result =
      co_await ctx.blocking([&] { return xf::list_project_references(*deps.db, a.project_id); });
  co_return QV_CO_TRY(std::move(result));
}

// The order matters: the reference is updated first, then the file in the returned asset is made
// loadable, and only then do the events tell pages to reload. Sent earlier, they could have a page
// ask for a file it may not load yet.
lib::Task<core::assets::Asset> external_files_update(ExternalFileCommands deps, CallContext ctx,
                                                     UpdateReferenceArgs a) {
  auto result = co_await ctx.blocking([&] {
    return xf::update_external_reference(*deps.db, *deps.paths, a.asset_id, a.path,
                                         a.accept_changes);
  });
  auto asset = QV_CO_TRY(std::move(result));
  QV_CO_TRY(allow_asset_file_access(ctx.app(), asset));
  notify_local_files_changed(ctx);
  // Sent whether or not anything was cleared: the page reloads the asset's captions.
  ctx.app().emit_event(core::events::kAnalysesChanged,
                       nlohmann::json{{"asset_id", asset.id}, {"kind", "caption"}});
  co_return asset;
}

lib::Task<core::assets::Asset> external_files_copy(ExternalFileCommands deps, CallContext ctx,
                                                   AssetIdArgs a) {
  auto result = co_await ctx.blocking([&] {
    // The workspace is passed as a plain pointer that is null for a bare library. The handle in
    // deps keeps the object alive until the blocking call returns.
    return xf::copy_external_into_library(*deps.db, *deps.paths, deps.workspace.get(), a.asset_id);
  });
  auto asset = QV_CO_TRY(std::move(result));
  notify_local_files_changed(ctx);
  co_return asset;
}

lib::Task<fw::BrowseReply> external_files_browse(ExternalFileCommands deps, CallContext ctx,
                                                 BrowseArgs a) {
  auto result = co_await ctx.blocking([&] {
    return fw::browse_folder(deps.paths->root, a.path, a.offset.value_or(0), a.all.value_or(false));
  });
  co_return QV_CO_TRY(std::move(result));
}

// Works in two steps. A cached preview is looked up first and returned at once; only a miss takes
// a permit and makes the preview. With four previews in the making, a fifth miss waits at acquire,
// while a hit still returns.
lib::Task<std::string> external_files_preview(ExternalFileCommands deps, CallContext ctx,
                                              PathArgs a) {
  auto cached =
      co_await ctx.blocking([&] { return fw::cached_external_preview(deps.paths->root, a.path); });
  // Two checks in one line: a failed lookup ends the command with its error, and an empty result
  // means a miss and falls through. The path becomes a JSON string, which must be valid UTF-8, so
  // invalid bytes in it are replaced.
  if (auto hit = QV_CO_TRY(std::move(cached))) co_return text::to_valid_utf8_lossy(hit->native());
  auto permit = co_await preview_limiter()->acquire();
  auto made = co_await ctx.blocking([&] {
    return fw::external_file_preview(deps.db->file_env(), deps.paths->root, a.path, deps.db.get());
  });
  // Given back before the result is unpacked below, so a preview that failed frees its place as
  // well, and the next caller in line does not wait for the reply to be built.
  permit.release();
  co_return text::to_valid_utf8_lossy(QV_CO_TRY(std::move(made)).native());
}

// Takes the family record without naming it, since no library, database or workspace is needed to
// open a file by path.
lib::Task<std::string> external_files_media(ExternalFileCommands, CallContext ctx, PathArgs a) {
  auto result = co_await ctx.blocking([&] { return fw::resolve_media_file(a.path); });
  const fs::path canonical = QV_CO_TRY(std::move(result));
  // Access is granted to the resolved path and not to the text the page sent, and only once
  // resolving has succeeded. The reply returns that same path, so the page should load the reply
  // and not its own input.
  QV_CO_TRY(ctx.app().allow_file_access(canonical));
  co_return text::to_valid_utf8_lossy(canonical.native());
}

// Replies with null on success; the pages learn of the new state through the events.
lib::Task<std::nullptr_t> local_file_rename(ExternalFileCommands deps, CallContext ctx,
                                            LocalRenameArgs a) {
  auto result = co_await ctx.blocking(
      [&] { return xf::rename_local_file(*deps.db, a.asset_id, a.path, a.name); });
  auto asset = QV_CO_TRY(std::move(result));
  // Uses the stored path of the asset that the rename returned and not a.path, which is the path
  // the caller sent in.
  QV_CO_TRY(allow_asset_file_access(ctx.app(), asset));
  notify_local_files_changed(ctx);
  co_return nullptr;
}

lib::Task<std::nullptr_t> local_file_delete(ExternalFileCommands deps, CallContext ctx,
                                            LocalDeleteArgs a) {
  auto result = co_await ctx.blocking(
      [&] { return xf::delete_local_file_asset(*deps.db, a.asset_id, a.path); });
  // Unwrapped only for its error: a failed delete ends the command here, before any event is sent.
  // There is no file left to grant access to, so that step of the rename is absent.
  QV_CO_TRY(std::move(result));
  notify_local_files_changed(ctx);
  co_return nullptr;
}

}  // namespace

Result<void> register_external_file_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  // The handlers sit in an unnamed namespace, so other source files cannot name them and callers
  // reach them through the strings below. Changing a string changes what callers must ask for. The
  // local_file commands use the same family record as the others.
  FamilyRows<ExternalFileCommands> rows(dispatcher, deps);
  QV_TRY(rows.add("external_files_index", external_files_index));
  QV_TRY(rows.add("external_files_references", external_files_references));
  QV_TRY(rows.add("external_files_update", external_files_update));
  QV_TRY(rows.add("external_files_copy", external_files_copy));
  QV_TRY(rows.add("external_files_browse", external_files_browse));
  QV_TRY(rows.add("external_files_preview", external_files_preview));
  QV_TRY(rows.add("external_files_media", external_files_media));
  QV_TRY(rows.add("local_file_rename", local_file_rename));
  QV_TRY(rows.add("local_file_delete", local_file_delete));
  return {};
}

}  // namespace qv::commands
