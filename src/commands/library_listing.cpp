// Library listing, counts, the browsing view, the free-text search and smart queries.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/asset.h"
#include "core/assets/asset_search.h"
#include "core/assets/library_view.h"
#include "core/records/asset_lookups.h"
#include "lib/command_rows.h"

namespace qv::commands {

using core::assets::Asset;
using lib::CallContext;
using lib::ReplyValue;
using namespace library_detail;

namespace {

// Answers read requests on the library: pages of a folder or collection, a count, lookups by id,
// the browsing view, search and smart queries. Every handler takes a copy of the database handle,
// runs one core query through ctx.blocking and unwraps the outcome with QV_CO_TRY, so a failed
// query becomes the command's own failure. The three paged listings and the search build a filter
// from the project id beforehand and collapse generation sessions afterwards. The count uses the
// same filter but does not collapse, while the id lookup and the view do neither. The registration
// at the end ties the handlers to their command names.
struct ListAssetsArgs {
  std::optional<std::string> folder_id;
  std::optional<std::string> project_id;
  std::int64_t limit = 500;
  std::int64_t offset = 0;
  static constexpr auto json_record =
      json::record({.name = "ListAssetsArgs"}, json::field("folderId", &ListAssetsArgs::folder_id),
                   json::field("projectId", &ListAssetsArgs::project_id),
                   json::field("limit", &ListAssetsArgs::limit, json::kDefault),
                   json::field("offset", &ListAssetsArgs::offset, json::kDefault));
};

// The collection id is a plain string, where a folder listing takes an optional one: there is no
// request for "no collection".
struct CollectionAssetsArgs {
  std::string collection_id;
  std::optional<std::string> project_id;
  std::int64_t limit = 500;
  std::int64_t offset = 0;
  // The strings are the keys a caller sends, so a member can be renamed freely, but changing a
  // string changes the request format. The defaults above apply to the keys marked kDefault when a
  // request leaves them out.
  static constexpr auto json_record =
      json::record({.name = "CollectionAssetsArgs"},
                   json::field("collectionId", &CollectionAssetsArgs::collection_id),
                   json::field("projectId", &CollectionAssetsArgs::project_id),
                   json::field("limit", &CollectionAssetsArgs::limit, json::kDefault),
                   json::field("offset", &CollectionAssetsArgs::offset, json::kDefault));
};

// The filter sits under its own key, so a request has the form {"filter": {...}} and not the
// filter's fields at the top level.
struct LibraryViewArgs {
  core::assets::LibraryViewFilter filter;
  static constexpr auto json_record =
      json::record({.name = "LibraryViewArgs"}, json::field("filter", &LibraryViewArgs::filter));
};

// Has no offset, unlike the paged listings: a search returns one batch of at most the limit's
// matches, and a caller who wants more has to raise the limit.
struct SearchAssetsArgs {
  std::string query;
  std::optional<std::string> project_id;
  std::int64_t limit = 500;
  static constexpr auto json_record =
      json::record({.name = "SearchAssetsArgs"}, json::field("query", &SearchAssetsArgs::query),
                   json::field("projectId", &SearchAssetsArgs::project_id),
                   json::field("limit", &SearchAssetsArgs::limit, json::kDefault));
};

struct SmartQueryArgs {
  std::string query;
  std::optional<std::string> project_id;
  std::int64_t limit = 500;
  std::int64_t offset = 0;
  static constexpr auto json_record =
      json::record({.name = "SmartQueryArgs"}, json::field("query", &SmartQueryArgs::query),
                   json::field("projectId", &SmartQueryArgs::project_id),
                   json::field("limit", &SmartQueryArgs::limit, json::kDefault),
                   json::field("offset", &SmartQueryArgs::offset, json::kDefault));
};

// A page shows one asset of each generation session.
std::vector<Asset> collapsed(std::vector<Asset> assets) {
  // Sees only the assets it is handed. Collapsing is done per page, so two assets of one session
  // that fall on different pages are not merged here.
  return core::assets::collapse_generation_sessions(std::move(assets));
}

// The page is cut by the query and collapsed afterwards, so the reply can be shorter than the
// limit without being the last page. With a limit of 500 and 20 assets of one session among 500
// rows, 481 assets come back, and the next page still starts at offset 500, not 481.
lib::Task<std::vector<core::assets::Asset>> list_assets(LibraryCommands library, CallContext ctx,
                                                        ListAssetsArgs a) {
  auto filter = (listing_filter(library, a.project_id));
  auto db = library.db;
  // The lambda captures by reference. That holds because the arguments are taken by value and live
  // in the coroutine frame, which stays in place until the awaited work is done. Taking them by
  // reference would break this.
  auto listed = co_await ctx.blocking(
      [&] { return core::assets::list_assets_in_folder(*db, a.folder_id, filter, page_of(a)); });
  co_return collapsed(QV_CO_TRY(std::move(listed)));
}

lib::Task<std::vector<core::assets::Asset>> list_assets_by_collection(LibraryCommands library,
                                                                      CallContext ctx,
                                                                      CollectionAssetsArgs a) {
  auto filter = (listing_filter(library, a.project_id));
  auto db = library.db;
  auto listed = co_await ctx.blocking([&] {
    return core::assets::list_collection_assets(*db, a.collection_id, filter, page_of(a));
  });
  co_return collapsed(QV_CO_TRY(std::move(listed)));
}

// Goes through the same project filter as the listings but has no collapse step, so the number
// need not match the count of assets a caller gathers from collapsed pages.
lib::Task<std::int64_t> count_assets(LibraryCommands library, CallContext ctx, ProjectIdArgs a) {
  auto filter = (listing_filter(library, a.project_id));
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return core::assets::count_library_assets(*db, filter); });
  co_return QV_CO_TRY(std::move(result));
}

// Applies neither the project filter nor the collapse: the caller has named the assets, and
// dropping all but one of a session would lose some that were asked for.
lib::Task<std::vector<core::assets::Asset>> get_assets_by_ids(LibraryCommands library,
                                                              CallContext ctx, AssetIdsArgs a) {
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return core::records::get_assets_by_ids(*db, a.asset_ids); });
  co_return QV_CO_TRY(std::move(result));
}

// Takes its whole filter from the request and does not call listing_filter, so a change to that
// function has no effect on this view. The reply type still names LibraryView, although the
// handler only carries its text.
lib::Task<lib::RawReply<core::assets::LibraryView>> list_library_view(LibraryCommands library,
                                                                      CallContext ctx,
                                                                      LibraryViewArgs a) {
  auto db = library.db;
  // Written straight to text: a tree of values for 100k assets takes seconds and gigabytes.
  // The text is named before the reply is built: GCC 12 destroys a temporary that shares a
  // full expression with co_await twice.
  auto text_result =
      co_await ctx.blocking([&] { return core::assets::library_view_text(*db, a.filter); });
  auto text = QV_CO_TRY(std::move(text_result));
  co_return lib::RawReply<core::assets::LibraryView>{std::move(text)};
}

lib::Task<std::vector<core::assets::Asset>> search_assets(LibraryCommands library, CallContext ctx,
                                                          SearchAssetsArgs a) {
  auto filter = (listing_filter(library, a.project_id));
  auto db = library.db;
  auto listed = co_await ctx.blocking(
      [&] { return core::assets::search_assets_blocking(*db, a.query, filter, a.limit); });
  // Collapsing comes after the limit here too, so a search that reached its limit can still reply
  // with fewer assets.
  co_return collapsed(QV_CO_TRY(std::move(listed)));
}

// Passes the query text on as received. It is interpreted inside query_library_assets, so a query
// that call rejects comes back through the same error path as a database failure.
lib::Task<std::vector<core::assets::Asset>> list_assets_smart(LibraryCommands library,
                                                              CallContext ctx, SmartQueryArgs a) {
  auto filter = (listing_filter(library, a.project_id));
  auto db = library.db;
  auto listed = co_await ctx.blocking(
      [&] { return core::assets::query_library_assets(*db, a.query, filter, page_of(a)); });
  co_return collapsed(QV_CO_TRY(std::move(listed)));
}

}  // namespace

// Stops at the first row that cannot be added and returns its error, so success means that all the
// commands above are in place.
Result<void> register_library_listing_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("list_assets", list_assets));
  QV_TRY(d.add("list_assets_by_collection", list_assets_by_collection));
  QV_TRY(d.add("count_assets", count_assets));
  QV_TRY(d.add("get_assets_by_ids", get_assets_by_ids));
  QV_TRY(d.add("list_library_view", list_library_view));
  QV_TRY(d.add("search_assets", search_assets));
  QV_TRY(d.add("list_assets_smart", list_assets_smart));
  return {};
}

}  // namespace qv::commands
