// Colour buckets: the palette, listing by bucket, the background rebuild and the colours of
// files outside the library.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/asset_colors.h"
#include "core/assets/asset_queries.h"
#include "core/events.h"
#include "core/file_workspace/external_preview.h"
#include "lib/command_rows.h"
#include "support/async_semaphore.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;

namespace {

// Answers colour questions about the library and about single outside files. Counting and listing
// are one blocking query each, and the listing passes its text through without building assets
// here. The rebuild is different: it is posted to the blocking pool, the call answers at once, and
// progress reaches the page as events. Colours of outside files first wait for one of two permits
// shared by all calls, then do their work in the blocking pool.
struct ColorAssetsArgs {
  std::string bucket;
  std::optional<std::string> folder_id;
  std::optional<std::string> project_id;
  // With these values page_of asks for the first 500 rows; a limit of 500 with an offset of 500
  // asks for the next 500.
  std::int64_t limit = 500;
  std::int64_t offset = 0;
  static constexpr auto json_record =
      json::record({.name = "ColorAssetsArgs"}, json::field("bucket", &ColorAssetsArgs::bucket),
                   json::field("folderId", &ColorAssetsArgs::folder_id),
                   json::field("projectId", &ColorAssetsArgs::project_id),
                   json::field("limit", &ColorAssetsArgs::limit, json::kDefault),
                   json::field("offset", &ColorAssetsArgs::offset, json::kDefault));
};

// Outside-file previews are costly; at most two are made at a time, first come first served.
std::shared_ptr<AsyncSemaphore> file_colors_permits() {
  // A function-local static is created once, on first use, even when calls race, so every caller
  // shares the same two permits. With two previews running, a third caller waits until one permit
  // is given back.
  static const auto permits = AsyncSemaphore::create(2);
  return permits;
}

lib::Task<std::vector<core::assets::BucketCount>> palette_overview(LibraryCommands library,
                                                                   CallContext ctx,
                                                                   ProjectIdArgs a) {
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return core::assets::color_bucket_counts(*db, a.project_id); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<lib::RawReply<std::vector<core::assets::Asset>>> list_assets_by_color(
    LibraryCommands library, CallContext ctx, ColorAssetsArgs a) {
  // Built before the blocking job starts, so the setting is read outside it and the job only
  // borrows a finished filter.
  auto filter = (listing_filter(library, a.project_id));
  auto db = library.db;
  auto text_result = co_await ctx.blocking([&] {
    return core::assets::color_page_text(*db, a.folder_id, a.bucket, filter, page_of(a));
  });
  auto text = QV_CO_TRY(std::move(text_result));
  // The query has already produced the reply as text; it is moved into the reply, and the Asset
  // list appears only as its type.
  co_return lib::RawReply<std::vector<core::assets::Asset>>(std::move(text));
}

lib::Task<std::nullptr_t> recompute_colors(LibraryCommands library, CallContext ctx, lib::NoArgs) {
  auto db = library.db;
  // The job outlives this coroutine, so it takes its own shared pointer to the database. The
  // application handle is a plain pointer and must stay alive until the job ends.
  lib::AppHandle* app = &ctx.app();
  // Not awaited: the page follows the progress events.
  lib::post_to_blocking_pool(ctx.runtime(), [db, app] {
    core::assets::recompute_asset_colors(*db, [app](const auto& p) {
      nlohmann::json payload = {{"done", p.done}, {"total", p.total}};
      // The key is present only when the run has ended: {done: 3, total: 10} on the way, {done:
      // 10, total: 10, ended: true} at the end.
      if (p.ended) payload["ended"] = true;
      app->emit_event(core::events::kColorRebuildProgress, payload);
    });
  });
  co_return nullptr;
}

lib::Task<std::vector<std::string>> file_colors(LibraryCommands library, CallContext ctx,
                                                PathArgs a) {
  auto paths = library.paths;
  auto db = library.db;
  // Awaited before the blocking job is queued, so a waiting call is merely suspended and holds no
  // pool thread.
  auto permit = co_await file_colors_permits()->acquire();
  auto keys_result = co_await ctx.blocking([&] {
    return core::file_workspace::external_file_color_buckets(db->file_env(), paths->root, a.path);
  });
  auto keys = QV_CO_TRY(std::move(keys_result));
  // Given back as soon as the keys are in hand, before the reply, so the next waiting call can
  // start.
  permit.release();
  co_return keys;
}

}  // namespace

Result<void> register_library_color_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("palette_overview", palette_overview));
  QV_TRY(d.add("list_assets_by_color", list_assets_by_color));
  QV_TRY(d.add("recompute_colors", recompute_colors));
  QV_TRY(d.add("file_colors", file_colors));
  return {};
}

}  // namespace qv::commands
