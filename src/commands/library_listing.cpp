// Library listing, counts, the browsing view, the free-text search and smart queries.
#include <unordered_set>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/library/asset.h"
#include "core/library/asset_queries.h"
#include "core/library/asset_search.h"
#include "core/library/library_view.h"

namespace qv::commands {

using core::library::Asset;
using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

namespace {

ReplyValue collapsed(std::vector<Asset> assets) {
  return core::library::asset_list_json(
      core::library::collapse_generation_sessions(std::move(assets)));
}

Result<core::library::Page> read_page(const CallContext& ctx) {
  core::library::Page page;
  page.limit = QV_TRY(ctx.optional_arg<std::int64_t>("limit")).value_or(500);
  page.offset = QV_TRY(ctx.optional_arg<std::int64_t>("offset")).value_or(0);
  return page;
}

Result<std::vector<Asset>> assets_by_ids(db::Database& db, const std::vector<std::string>& ids) {
  auto conn = db.lock();
  std::unordered_set<std::string> seen;
  std::vector<Asset> out;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    if (auto asset = QV_TRY(core::library::get_asset(conn, id))) out.push_back(std::move(*asset));
  }
  return out;
}

}  // namespace

Result<void> register_library_listing_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("list_assets", [](CallContext ctx) -> CommandTask {
    auto folder_id = QV_CO_TRY(ctx.optional_arg<std::string>("folderId"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto page = QV_CO_TRY(read_page(ctx));
    auto filter = QV_CO_TRY(listing_filter(ctx, std::move(project_id)));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done1 = co_await blocking(
        [&] { return core::library::list_assets_in_folder(*db, folder_id, filter, page); });
    auto assets = QV_CO_TRY(std::move(done1));
    co_return collapsed(std::move(assets));
  }));

  QV_TRY(d.add_spawned("list_assets_by_collection", [](CallContext ctx) -> CommandTask {
    auto collection_id = QV_CO_TRY(ctx.arg<std::string>("collectionId"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto page = QV_CO_TRY(read_page(ctx));
    auto filter = QV_CO_TRY(listing_filter(ctx, std::move(project_id)));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done2 = co_await blocking(
        [&] { return core::library::list_collection_assets(*db, collection_id, filter, page); });
    auto assets = QV_CO_TRY(std::move(done2));
    co_return collapsed(std::move(assets));
  }));

  QV_TRY(d.add_spawned("count_assets", [](CallContext ctx) -> CommandTask {
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto filter = QV_CO_TRY(listing_filter(ctx, std::move(project_id)));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done3 =
        co_await blocking([&] { return core::library::count_library_assets(*db, filter); });
    auto n = QV_CO_TRY(std::move(done3));
    co_return ReplyValue(n);
  }));

  QV_TRY(d.add_spawned("get_assets_by_ids", [](CallContext ctx) -> CommandTask {
    auto ids = QV_CO_TRY(ctx.arg<std::vector<std::string>>("assetIds"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done4 = co_await blocking([&] { return assets_by_ids(*db, ids); });
    auto assets = QV_CO_TRY(std::move(done4));
    co_return core::library::asset_list_json(assets);
  }));

  QV_TRY(d.add_spawned("list_library_view", [](CallContext ctx) -> CommandTask {
    auto filter = QV_CO_TRY(ctx.arg<core::library::LibraryViewFilter>("filter"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done5 = co_await blocking([&] { return core::library::build_library_view(*db, filter); });
    auto view = QV_CO_TRY(std::move(done5));
    co_return core::library::library_view_json(view);
  }));

  QV_TRY(d.add_spawned("search_assets", [](CallContext ctx) -> CommandTask {
    auto query = QV_CO_TRY(ctx.arg<std::string>("query"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto limit = QV_CO_TRY(ctx.optional_arg<std::int64_t>("limit")).value_or(500);
    auto filter = QV_CO_TRY(listing_filter(ctx, std::move(project_id)));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done6 = co_await blocking(
        [&] { return core::library::search_assets_blocking(*db, query, filter, limit); });
    auto assets = QV_CO_TRY(std::move(done6));
    co_return collapsed(std::move(assets));
  }));

  QV_TRY(d.add_spawned("list_assets_smart", [](CallContext ctx) -> CommandTask {
    auto query = QV_CO_TRY(ctx.arg<std::string>("query"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto page = QV_CO_TRY(read_page(ctx));
    auto filter = QV_CO_TRY(listing_filter(ctx, std::move(project_id)));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done7 = co_await blocking(
        [&] { return core::library::query_library_assets(*db, query, filter, page); });
    auto assets = QV_CO_TRY(std::move(done7));
    co_return collapsed(std::move(assets));
  }));
  return {};
}

}  // namespace qv::commands
