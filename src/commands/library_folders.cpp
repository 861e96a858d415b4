// Folders, smart folders and collections: rows of the one `folders` table told apart by kind.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/organisation/folders.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;

namespace {

// Creates, lists, renames and deletes folders, and sorts assets into folders and collections. Each
// handler runs one core call in the blocking pool and unwraps its result, so a failure is the
// reply and nothing after it runs. Moving assets, creating a collection and changing its members
// then emit kAssetsChanged; creating, renaming or deleting a folder emits nothing from here, so
// the caller learns of it from the reply. Handlers borrow their arguments by reference inside the
// blocking lambda, which holds because the coroutine frame waits for the job.
struct CreateFolderArgs {
  std::string name;
  std::optional<std::string> parent_id;
  static constexpr auto json_record =
      json::record({.name = "CreateFolderArgs"}, json::field("name", &CreateFolderArgs::name),
                   json::field("parentId", &CreateFolderArgs::parent_id));
};

// The query text is handed to the core call unchanged; this layer neither parses nor checks it.
struct CreateSmartFolderArgs {
  std::string name;
  std::string smart_query;
  static constexpr auto json_record = json::record(
      {.name = "CreateSmartFolderArgs"}, json::field("name", &CreateSmartFolderArgs::name),
      json::field("smartQuery", &CreateSmartFolderArgs::smart_query));
};

// Used for renaming by id. Both members are strings, so the order in which they are passed on
// matters: id first, then the new name.
struct RenameFolderArgs {
  std::string id;
  std::string name;
  static constexpr auto json_record =
      json::record({.name = "RenameFolderArgs"}, json::field("id", &RenameFolderArgs::id),
                   json::field("name", &RenameFolderArgs::name));
};

// One target folder for the whole batch. The folder id is not optional, so the record itself has
// no separate way to say that assets should leave their folder.
struct MoveAssetsArgs {
  std::vector<std::string> asset_ids;
  std::string folder_id;
  static constexpr auto json_record =
      json::record({.name = "MoveAssetsArgs"}, json::field("assetIds", &MoveAssetsArgs::asset_ids),
                   json::field("folderId", &MoveAssetsArgs::folder_id));
};

// Shared by adding and removing, so both commands take the same two ids from the page.
struct CollectionMemberArgs {
  std::string asset_id;
  std::string collection_id;
  static constexpr auto json_record = json::record(
      {.name = "CollectionMemberArgs"}, json::field("assetId", &CollectionMemberArgs::asset_id),
      json::field("collectionId", &CollectionMemberArgs::collection_id));
};

// Builds the typed list and lets the reply be written from it, unlike list_collections, which gets
// its reply as finished text.
lib::Task<std::vector<core::assets::LibraryFolder>> list_folders(LibraryCommands library,
                                                                 CallContext ctx, lib::NoArgs) {
  auto db = library.db;
  auto result = co_await ctx.blocking([&] { return core::organisation::list_folders(*db); });
  co_return QV_CO_TRY(std::move(result));
}

// Replies with the string the core call returns for the new folder. An absent parent id is passed
// on as an empty optional, not replaced by some default here.
lib::Task<std::string> create_folder(LibraryCommands library, CallContext ctx, CreateFolderArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return core::organisation::create_folder(*db, a.name, a.parent_id); });
  co_return QV_CO_TRY(std::move(result));
}

// Takes no parent, unlike create_folder, so a parent for a smart folder cannot be given through
// this command.
lib::Task<std::string> create_smart_folder(LibraryCommands library, CallContext ctx,
                                           CreateSmartFolderArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return core::organisation::create_smart_folder(*db, a.name, a.smart_query); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::nullptr_t> rename_folder(LibraryCommands library, CallContext ctx,
                                        RenameFolderArgs a) {
  auto db = library.db;
  auto done =
      co_await ctx.blocking([&] { return core::organisation::rename_folder(*db, a.id, a.name); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// Only the folder's id is sent; what happens to its contents is decided in the core call, and no
// asset event follows from this handler.
lib::Task<std::nullptr_t> delete_folder(LibraryCommands library, CallContext ctx, IdArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] { return core::organisation::delete_folder(*db, a.id); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<std::nullptr_t> move_assets_to_folder(LibraryCommands library, CallContext ctx,
                                                MoveAssetsArgs a) {
  auto db = library.db;
  // The whole list goes down in one call, so the reply is a single success or failure for the
  // batch, without a result for each asset.
  auto done = co_await ctx.blocking(
      [&] { return core::organisation::move_assets_to_folder(*db, a.asset_ids, a.folder_id); });
  QV_CO_TRY(std::move(done));
  // Sent once for the batch: moving 40 assets gives one event, not 40.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

// Collections: direct membership only; nesting belongs to the catalog's collection commands.
lib::Task<std::string> create_collection(LibraryCommands library, CallContext ctx, NameArgs a) {
  auto db = library.db;
  auto id_result =
      co_await ctx.blocking([&] { return core::organisation::create_collection(*db, a.name); });
  // Taken out of the result before the event, so a failed creation announces nothing and returns
  // its error.
  auto id = QV_CO_TRY(std::move(id_result));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return id;
}

lib::Task<lib::RawReply<std::vector<core::assets::LibraryFolder>>> list_collections(
    LibraryCommands library, CallContext ctx, lib::NoArgs) {
  auto db = library.db;
  // The text comes from the assets side, not from the organisation calls the other handlers here
  // use; a change to the shape of LibraryFolder has to hold for this text as well as for the typed
  // lists.
  auto result = co_await ctx.blocking([&] { return core::assets::collections_text(*db); });
  auto text = QV_CO_TRY(std::move(result));
  co_return lib::RawReply<std::vector<core::assets::LibraryFolder>>(std::move(text));
}

// The reverse question to a collection's contents: it starts from one asset and lists collections.
lib::Task<std::vector<core::assets::LibraryFolder>> list_asset_collections(LibraryCommands library,
                                                                           CallContext ctx,
                                                                           AssetIdArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return core::organisation::list_asset_collections(*db, a.asset_id); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::nullptr_t> add_asset_to_collection(LibraryCommands library, CallContext ctx,
                                                  CollectionMemberArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] {
    // The asset id comes first and the collection id second, here and in the removal. Both are
    // strings, so a swap would compile and fail only at run time, if at all.
    return core::organisation::add_asset_to_collection(*db, a.asset_id, a.collection_id);
  });
  QV_CO_TRY(std::move(done));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

lib::Task<std::nullptr_t> remove_asset_from_collection(LibraryCommands library, CallContext ctx,
                                                       CollectionMemberArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking([&] {
    return core::organisation::remove_asset_from_collection(*db, a.asset_id, a.collection_id);
  });
  QV_CO_TRY(std::move(done));
  // Adding and removing send the same event without an id, so listeners cannot tell from it which
  // collection changed.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

}  // namespace

// The registered names are what pages call, so renaming a handler is free but renaming a string
// breaks its callers. The first row that fails stops the rest.
Result<void> register_library_folder_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("list_folders", list_folders));
  QV_TRY(d.add("create_folder", create_folder));
  QV_TRY(d.add("create_smart_folder", create_smart_folder));
  QV_TRY(d.add("rename_folder", rename_folder));
  QV_TRY(d.add("delete_folder", delete_folder));
  QV_TRY(d.add("move_assets_to_folder", move_assets_to_folder));
  QV_TRY(d.add("create_collection", create_collection));
  QV_TRY(d.add("list_collections", list_collections));
  QV_TRY(d.add("list_asset_collections", list_asset_collections));
  QV_TRY(d.add("add_asset_to_collection", add_asset_to_collection));
  QV_TRY(d.add("remove_asset_from_collection", remove_asset_from_collection));
  return {};
}

}  // namespace qv::commands
