// Asset tags: counts, the tags of one asset, replacing one source's tags, and the start of a
// classification run.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/labels/asset_tags.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using namespace library_detail;

namespace {

struct ListTagsArgs {
  std::string source = "auto";
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "ListTagsArgs"}, json::field("source", &ListTagsArgs::source, json::kDefault),
      json::field("projectId", &ListTagsArgs::project_id));
};

struct SetAssetTagsArgs {
  std::string asset_id;
  std::vector<std::string> names;
  std::string source;
  static constexpr auto json_record = json::record(
      {.name = "SetAssetTagsArgs"}, json::field("assetId", &SetAssetTagsArgs::asset_id),
      json::field("names", &SetAssetTagsArgs::names),
      json::field("source", &SetAssetTagsArgs::source));
};

CommandTask list_tags(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<ListTagsArgs>());
  auto db = QV_CO_TRY(library_db(ctx));
  co_return lib::reply(
      co_await ctx.blocking([&] { return core::labels::tag_counts(*db, a.source, a.project_id); }));
}

CommandTask list_asset_tags(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<AssetIdArgs>());
  auto db = QV_CO_TRY(library_db(ctx));
  co_return lib::reply(co_await ctx.blocking(
      [&] { return core::library::list_asset_tags_blocking(*db, a.asset_id); }));
}

CommandTask set_asset_tags(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<SetAssetTagsArgs>());
  auto db = QV_CO_TRY(library_db(ctx));
  co_await ctx.blocking(
      [&] { return core::labels::replace_asset_tags(*db, a.asset_id, a.names, a.source); });
  ctx.app().emit_event("library://assets-changed", nullptr);
  co_return nullptr;
}

// The local classification engine attaches the real run here when it lands.
CommandTask reclassify_all(CallContext) { co_return fail(AppError::other("本地分类暂不可用")); }

}  // namespace

Result<void> register_library_tag_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("list_tags", list_tags));
  QV_TRY(d.add_spawned("list_asset_tags", list_asset_tags));
  QV_TRY(d.add_spawned("set_asset_tags", set_asset_tags));
  QV_TRY(d.add_spawned("reclassify_all", reclassify_all));
  return {};
}

}  // namespace qv::commands
