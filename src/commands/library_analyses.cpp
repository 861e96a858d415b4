// Analyses and captions: listing, deletion, caption edits and the captioned-asset views.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/records/analyses.h"
#include "core/records/asset_lookups.h"
#include "core/records/caption.h"
#include "core/records/captioned_assets.h"
#include "lib/command_rows.h"

namespace qv::commands {

using core::assets::CaptionSection;
using lib::CallContext;
using namespace library_detail;

namespace {

// Holds the complete list of sections to write, together with the id of the caption they belong
// to. The asset's id is not part of it and comes back from the store.
struct CaptionSectionsArgs {
  std::string id;
  std::vector<CaptionSection> sections;
  static constexpr auto json_record =
      json::record({.name = "CaptionSectionsArgs"}, json::field("id", &CaptionSectionsArgs::id),
                   json::field("sections", &CaptionSectionsArgs::sections));
};

// Lists the analyses of one asset. Like the other handlers here, it copies the shared database
// pointer into its frame and lets the pool thread read it by reference.
lib::Task<std::vector<core::records::AnalysisRecord>> list_analyses_by_asset(
    LibraryCommands library, CallContext ctx, AssetIdArgs a) {
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return core::records::list_asset_analyses(*db, a.asset_id); });
  co_return QV_CO_TRY(std::move(result));
}

// Takes the id of the analysis itself, not that of its asset.
lib::Task<std::nullptr_t> delete_analysis(LibraryCommands library, CallContext ctx, IdArgs a) {
  auto db = library.db;
  auto done =
      co_await ctx.blocking([&] { return core::records::delete_analysis_blocking(*db, a.id); });
  // The successful result holds nothing to send, but the check turns a failed deletion into an
  // error instead of a null reply.
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// Rewrites a caption's sections, then tells listeners which asset is affected. The page only sends
// the caption's id, so the event depends on the asset id that the store returns.
lib::Task<std::nullptr_t> update_caption_sections(LibraryCommands library, CallContext ctx,
                                                  CaptionSectionsArgs a) {
  auto db = library.db;
  auto asset_id_result = co_await ctx.blocking([&] {
    // The sections are moved inside the lambda, which works because it runs once. After this
    // a.sections must not be used.
    return core::records::update_caption_sections_blocking(*db, a.id, std::move(a.sections));
  });
  // Ends the command on failure, so that no event goes out for a caption that was not written.
  const auto asset_id = QV_CO_TRY(std::move(asset_id_result));
  // Unlike the asset event of other commands, this one names its target: for an asset "a1" the
  // payload is asset_id "a1" with kind "caption", so a listener can refresh that asset alone.
  ctx.app().emit_event(core::events::kAnalysesChanged,
                       {{"asset_id", asset_id}, {"kind", "caption"}});
  co_return nullptr;
}

// Returns bare ids for the project given in the arguments, for callers that do not need the
// captions themselves; list_prompted_assets gives those.
lib::Task<std::vector<std::string>> list_captioned_asset_ids(LibraryCommands library,
                                                             CallContext ctx, ProjectIdArgs a) {
  auto db = library.db;
  auto result =
      co_await ctx.blocking([&] { return core::records::captioned_asset_ids(*db, a.project_id); });
  co_return QV_CO_TRY(std::move(result));
}

// Works in two steps: the pool reads the project's assets with their captions, then the list is
// reshaped in memory.
lib::Task<std::vector<core::assets::AssetWithCaption>> list_prompted_assets(LibraryCommands library,
                                                                            CallContext ctx,
                                                                            ProjectIdArgs a) {
  auto db = library.db;
  auto items_result = co_await ctx.blocking(
      [&] { return core::records::list_assets_with_captions(*db, a.project_id); });
  auto items = QV_CO_TRY(std::move(items_result));
  // Runs after the pool call because it needs the items alone and not the database. The reply is
  // therefore the collapsed list and may differ from what the query returned.
  co_return core::assets::collapse_generation_sessions(std::move(items));
}

// Looks up a single asset and returns it as read, without the collapsing step of
// list_prompted_assets. An empty optional is a valid reply, separate from the error of a failed
// lookup.
lib::Task<std::optional<core::assets::AssetWithCaption>> get_prompted_asset(LibraryCommands library,
                                                                            CallContext ctx,
                                                                            AssetIdArgs a) {
  auto db = library.db;
  auto item_result = co_await ctx.blocking(
      [&] { return core::records::get_prompted_asset_blocking(*db, a.asset_id); });
  const auto item = QV_CO_TRY(std::move(item_result));
  co_return item;
}

}  // namespace

// Each handler here takes LibraryCommands first, so one set of rows covers the family. A name that
// cannot be added stops the registration and is reported to the caller.
Result<void> register_library_analysis_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("list_analyses_by_asset", list_analyses_by_asset));
  QV_TRY(d.add("delete_analysis", delete_analysis));
  QV_TRY(d.add("update_caption_sections", update_caption_sections));
  QV_TRY(d.add("list_captioned_asset_ids", list_captioned_asset_ids));
  QV_TRY(d.add("list_prompted_assets", list_prompted_assets));
  QV_TRY(d.add("get_prompted_asset", get_prompted_asset));
  return {};
}

}  // namespace qv::commands
