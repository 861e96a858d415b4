// The catalog browser, the material catalog and the collection tree: reads of the library by
// tag, collection, media, project, name, origin and colour, and the edits of the collection tree.
#include "core/material_catalog/material_catalog.h"

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/catalog_browser/catalog_queries.h"
#include "core/events.h"
#include "core/material_catalog/collections.h"
#include "lib/command_rows.h"
#include "support/async_semaphore.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace browser = core::catalog_browser;
namespace catalog = core::material_catalog;

namespace {

// context_project travels beside the filter rather than inside it, and count_catalog receives the
// two separately.
struct OverviewArgs {
  browser::CatalogFilter filter;
  std::optional<std::string> context_project;
  static constexpr auto json_record =
      json::record({.name = "OverviewArgs"}, json::field("filter", &OverviewArgs::filter),
                   json::field("contextProject", &OverviewArgs::context_project));
};

// Shared by catalog_page and catalog_ids, so the same filter, offset and limit can be sent to
// either. Offset and limit are signed and are handed to the query as received.
struct PageArgs {
  browser::CatalogFilter filter;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  static constexpr auto json_record = json::record(
      {.name = "CatalogPageArgs"}, json::field("filter", &PageArgs::filter),
      json::field("offset", &PageArgs::offset), json::field("limit", &PageArgs::limit));
};

// `after` is optional and is passed on untouched, so a call without it reaches
// prepare_catalog_colors as nullopt rather than as an empty string.
struct ColorArgs {
  browser::CatalogFilter filter;
  std::optional<std::string> after;
  static constexpr auto json_record =
      json::record({.name = "CatalogColorArgs"}, json::field("filter", &ColorArgs::filter),
                   json::field("after", &ColorArgs::after));
};

// `id` and `project_id` are both optional and independent of `kind` at this level: no combination
// is turned down before the query sees it.
struct CatalogAssetsArgs {
  std::string kind;
  std::optional<std::string> id;
  std::optional<std::string> project_id;
  static constexpr auto json_record =
      json::record({.name = "CatalogAssetsArgs"}, json::field("kind", &CatalogAssetsArgs::kind),
                   json::field("id", &CatalogAssetsArgs::id),
                   json::field("projectId", &CatalogAssetsArgs::project_id));
};

// A missing id and a missing parent_id both arrive at save_collection as nullopt, which is
// distinct from an empty string.
struct SaveNodeArgs {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> parent_id;
  static constexpr auto json_record = json::record(
      {.name = "SaveCollectionNodeArgs"}, json::field("id", &SaveNodeArgs::id),
      json::field("name", &SaveNodeArgs::name), json::field("parentId", &SaveNodeArgs::parent_id));
};

// `added` gives the direction for the whole list, so adding some assets and removing others takes
// two calls.
struct MembersArgs {
  std::string id;
  std::vector<std::string> asset_ids;
  bool added = false;
  static constexpr auto json_record = json::record(
      {.name = "SetCollectionMembersArgs"}, json::field("id", &MembersArgs::id),
      json::field("assetIds", &MembersArgs::asset_ids), json::field("added", &MembersArgs::added));
};

// Pattern of the handlers below: copy the database pointer into the frame, run the query through
// ctx.blocking, then unwrap the result. The lambda borrows `db` and `a`, which is sound because
// the frame is suspended until the query returns.
lib::Task<browser::CatalogOverview> catalog_overview(LibraryCommands library, CallContext ctx,
                                                     OverviewArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return browser::count_catalog(*db, a.filter, a.context_project); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::vector<core::assets::Asset>> catalog_page(LibraryCommands library, CallContext ctx,
                                                         PageArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return browser::page_catalog_assets(*db, a.filter, a.offset, a.limit); });
  co_return QV_CO_TRY(std::move(result));
}

// Takes the same arguments as catalog_page but returns bare ids, which spares building and sending
// whole assets when a caller needs no more than the selection.
lib::Task<std::vector<std::string>> catalog_ids(LibraryCommands library, CallContext ctx,
                                                PageArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return browser::page_catalog_ids(*db, a.filter, a.offset, a.limit); });
  co_return QV_CO_TRY(std::move(result));
}

// Runs list_catalog_tags over the given project_id; despite the name of the reply type, no filter
// or paging is involved.
lib::Task<core::organisation::MaterialCatalog> material_catalog(LibraryCommands library,
                                                                CallContext ctx, ProjectIdArgs a) {
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return catalog::list_catalog_tags(*db, a.project_id); });
  co_return QV_CO_TRY(std::move(result));
}

// The query yields text, and RawReply carries it on without building Asset objects here. The type
// argument states what the text stands for, so the text has to keep the form of a list of assets;
// the compiler cannot check that.
lib::Task<lib::RawReply<std::vector<core::assets::Asset>>> material_catalog_assets(
    LibraryCommands library, CallContext ctx, CatalogAssetsArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return catalog::catalog_assets_text(*db, a.kind, a.id, a.project_id); });
  auto text = QV_CO_TRY(std::move(result));
  co_return lib::RawReply<std::vector<core::assets::Asset>>(std::move(text));
}

// The event goes out after the body has returned, so after the lock is released.
lib::Task<std::string> save_collection_node(LibraryCommands library, CallContext ctx,
                                            SaveNodeArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return catalog::save_collection(*db, a.id, a.name, a.parent_id); });
  auto id = QV_CO_TRY(std::move(result));
  // A failed save has already returned through QV_CO_TRY, so listeners are told to reload after a
  // success alone.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  // Replies with the id that save_collection returned, not the one in the arguments, so a caller
  // that sent none learns it here.
  co_return id;
}

// Announces the same assets-changed event as a save, after the deletion has succeeded.
lib::Task<std::nullptr_t> delete_collection_node(LibraryCommands library, CallContext ctx,
                                                 IdArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] { return catalog::delete_collection(*db, a.id); });
  QV_CO_TRY(std::move(done));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

// One call changes one collection. An error from the write ends the call before the event is sent.
lib::Task<std::nullptr_t> set_collection_members(LibraryCommands library, CallContext ctx,
                                                 MembersArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking(
      [&] { return catalog::set_collection_membership(*db, a.id, a.asset_ids, a.added); });
  QV_CO_TRY(std::move(done));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

}  // namespace

Result<void> register_material_catalog_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  // The rows take plain functions. The colour command is added to the dispatcher directly because
  // its handler also has to capture the gate.
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("catalog_overview", catalog_overview));
  QV_TRY(d.add("catalog_page", catalog_page));
  QV_TRY(d.add("catalog_ids", catalog_ids));
  QV_TRY(d.add("material_catalog", material_catalog));
  QV_TRY(d.add("material_catalog_assets", material_catalog_assets));
  QV_TRY(d.add("save_collection_node", save_collection_node));
  QV_TRY(d.add("delete_collection_node", delete_collection_node));
  QV_TRY(d.add("set_collection_members", set_collection_members));
  // One colour batch at a time in the whole process: the gate is made once, here, and the
  // permit goes back when the call ends or is abandoned.
  auto gate = AsyncSemaphore::create(1);
  // The handler captures the dependencies and the gate by copy, so every call of this command
  // meets the same gate. Creating the semaphore inside the handler would give each call its own
  // and limit nothing.
  return dispatcher.add<ColorArgs, browser::CatalogColorBatch>(
      "catalog_prepare_colors",
      [deps, gate](CallContext ctx, ColorArgs a) -> lib::Task<browser::CatalogColorBatch> {
        // Waits for its turn instead of failing: with two calls at once, the second is suspended
        // here until the first gives its permit back.
        auto permit = co_await gate->acquire();
        // Looked up after the wait, so a queued call uses the dependencies as they are when its
        // turn comes, not as they were when it was made.
        auto db = LibraryCommands::from(*deps).db;
        auto result = co_await ctx.blocking(
            [&] { return browser::prepare_catalog_colors(*db, a.filter, a.after); });
        // Released before the result is unwrapped, so a failed batch frees the gate at the same
        // point as a good one, and the next call need not wait for this reply.
        permit.release();
        co_return QV_CO_TRY(std::move(result));
      });
}

}  // namespace qv::commands
