// Looking behind generated assets: the generation history of an asset's session, the generation
// groups of assets, and the recent generation sessions of the generation panel.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/assets/library_paths.h"
#include "core/generation/generation_details.h"
#include "core/generation/recent_tasks.h"
#include "core/records/asset_lookups.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;

namespace {

// Reads the generation records behind assets and changes nothing, so no handler here emits an
// event. Each request carries its optional project id or limit unchanged into one blocking core
// call, whose result or error is the reply. The history and the recent sessions also need the
// annotations folder, worked out from the library paths before the job starts. The history is
// returned as ready-made text, while the other replies are typed lists or a map.
struct AssetInProjectArgs {
  std::string asset_id;
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "AssetInProjectArgs"}, json::field("assetId", &AssetInProjectArgs::asset_id),
      json::field("projectId", &AssetInProjectArgs::project_id));
};

// The batch form of the record above: one optional project applies to the whole list of assets.
struct AssetsInProjectArgs {
  std::vector<std::string> asset_ids;
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "AssetsInProjectArgs"}, json::field("assetIds", &AssetsInProjectArgs::asset_ids),
      json::field("projectId", &AssetsInProjectArgs::project_id));
};

// An absent limit stays absent all the way down. This layer sets no default and no upper bound, so
// both are up to list_recent_tasks.
struct RecentSessionsArgs {
  std::optional<std::int64_t> limit;
  static constexpr auto json_record = json::record(
      {.name = "RecentSessionsArgs"}, json::field("limit", &RecentSessionsArgs::limit));
};

lib::Task<lib::RawReply<core::generation::GenerationSessionDetails>> generation_history(
    LibraryCommands library, CallContext ctx, AssetInProjectArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  // Kept as a local of the coroutine because the blocking lambda borrows it by reference until the
  // await returns.
  const auto annotations = core::assets::annotations_dir(*paths);
  // Written straight to text: a long session's reply repeats its reference records many times.
  auto text = co_await ctx.blocking([&] {
    return core::generation::asset_generation_history_json(*db, a.asset_id, a.project_id,
                                                           annotations);
  });
  // A failed query leaves here as an error; only a complete text reaches the raw reply, whose type
  // parameter states the shape that text must have.
  std::string body = QV_CO_TRY(std::move(text));
  co_return lib::RawReply<core::generation::GenerationSessionDetails>{std::move(body)};
}

// Asks about one asset and gets a flat list back; list_generation_groups is the call for several
// assets at once.
lib::Task<std::vector<core::assets::Asset>> list_generation_group(LibraryCommands library,
                                                                  CallContext ctx,
                                                                  AssetInProjectArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking(
      [&] { return core::records::list_conversation_assets(*db, a.asset_id, a.project_id); });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::map<std::string, std::vector<core::assets::Asset>>> list_generation_groups(
    LibraryCommands library, CallContext ctx, AssetsInProjectArgs a) {
  auto db = library.db;
  auto result = co_await ctx.blocking([&] {
    // All ids go down in one blocking call instead of one call for each asset. The reply is a
    // std::map, so its keys come out in string order and not in the order of the request; a caller
    // should look groups up by key.
    return core::generation::list_generation_groups_blocking(*db, a.asset_ids, a.project_id);
  });
  co_return QV_CO_TRY(std::move(result));
}

lib::Task<std::vector<core::generation::RecentGenSession>> recent_gen_sessions(
    LibraryCommands library, CallContext ctx, RecentSessionsArgs a) {
  auto db = library.db;
  auto paths = library.paths;
  const auto annotations = core::assets::annotations_dir(*paths);
  auto result = co_await ctx.blocking(
      [&] { return core::generation::list_recent_tasks(*db, a.limit, annotations); });
  co_return QV_CO_TRY(std::move(result));
}

}  // namespace

// Adds the four read-only commands under the names pages call. An error from one row is returned
// at once, leaving the later rows unadded.
Result<void> register_library_history_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("generation_history", generation_history));
  QV_TRY(d.add("list_generation_group", list_generation_group));
  QV_TRY(d.add("list_generation_groups", list_generation_groups));
  QV_TRY(d.add("recent_gen_sessions", recent_gen_sessions));
  return {};
}

}  // namespace qv::commands
