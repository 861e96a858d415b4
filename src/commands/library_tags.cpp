// Asset tags: counts, the tags of one asset, replacing one source's tags, and the start of a
// classification run.
#include "commands/library_common.h"
#include "commands/local_classification.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/labels/asset_tags.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;

namespace {

// Reads tag counts and the tags of one asset, replaces tags, and starts a classification run over
// the library. The first three handlers make one core call through ctx.blocking, while
// reclassify_all hands its work to start_classification and returns that outcome as it is. Of the
// code here, only replacing tags emits kAssetsChanged, after the write has succeeded.
struct ListTagsArgs {
  // Counts cover the "auto" source unless the request names another.
  std::string source = "auto";
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "ListTagsArgs"}, json::field("source", &ListTagsArgs::source, json::kDefault),
      json::field("projectId", &ListTagsArgs::project_id));
};

struct SetAssetTagsArgs {
  std::string asset_id;
  std::vector<std::string> names;
  // Has no default, unlike the source in ListTagsArgs: a caller has to say whose tags are being
  // replaced.
  std::string source;
  static constexpr auto json_record = json::record(
      {.name = "SetAssetTagsArgs"}, json::field("assetId", &SetAssetTagsArgs::asset_id),
      json::field("names", &SetAssetTagsArgs::names),
      json::field("source", &SetAssetTagsArgs::source));
};

lib::Task<std::vector<core::labels::TagCount>> list_tags(LibraryCommands library, CallContext ctx,
                                                         ListTagsArgs a) {
  // The project id goes straight to the query, without the listing_filter step that the asset
  // listings use.
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return core::labels::tag_counts(*db, a.source, a.project_id); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::vector<core::assets::AssetTagEntry>> list_asset_tags(LibraryCommands library,
                                                                    CallContext ctx,
                                                                    AssetIdArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return core::assets::list_asset_tags_blocking(*db, a.asset_id); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::nullptr_t> set_asset_tags(LibraryCommands library, CallContext ctx,
                                         SetAssetTagsArgs a) {
  auto db = library.db;
  auto done = co_await ctx.blocking(
      [&] { return core::labels::set_asset_tags_blocking(*db, a.asset_id, a.names, a.source); });
  // A failed write leaves here, before the event, so views do not reload for a change that did not
  // happen.
  QV_CO_TRY(std::move(done));
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return nullptr;
}

// Every library asset this classifier has not observed yet, with every enabled label.
lib::Task<std::nullptr_t> reclassify_all(ClassificationCommands c, CallContext ctx, lib::NoArgs) {
  // A named request: GCC 12 destroys a temporary argument inside a co_await twice.
  core::local_classification::StartRequest request{.install = false, .pending_only = true};
  // The handles are moved because nothing after this line uses them. The reply is that of starting
  // the run.
  co_return co_await start_classification(std::move(c), std::move(ctx), std::move(request));
}

}  // namespace

Result<void> register_library_tag_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("list_tags", list_tags));
  QV_TRY(d.add("list_asset_tags", list_asset_tags));
  QV_TRY(d.add("set_asset_tags", set_asset_tags));
  // This handler takes ClassificationCommands as its first parameter, not LibraryCommands, so it
  // needs a row adder of its own family.
  QV_TRY(
      FamilyRows<ClassificationCommands>(dispatcher, deps).add("reclassify_all", reclassify_all));
  return {};
}

}  // namespace qv::commands
