// Analyses and captions: listing, deletion, caption edits and the captioned-asset views.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/library/analyses.h"
#include "core/library/asset_lookups.h"
#include "core/library/caption.h"
#include "core/library/captioned_assets.h"
#include "support/json_write.h"

namespace qv::commands {

using core::library::CaptionSection;
using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

Result<void> register_library_analysis_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("list_analyses_by_asset", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done1 =
        co_await blocking([&] { return core::library::list_asset_analyses(*db, asset_id); });
    auto rows = QV_CO_TRY(std::move(done1));
    co_return json::write_json(rows);
  }));

  QV_TRY(d.add_spawned("delete_analysis", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done2 =
        co_await blocking([&] { return core::library::delete_analysis_blocking(*db, id); });
    QV_CO_TRY(std::move(done2));
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("update_caption_sections", [](CallContext ctx) -> CommandTask {
    auto id = QV_CO_TRY(ctx.arg<std::string>("id"));
    auto sections = QV_CO_TRY(ctx.arg<std::vector<CaptionSection>>("sections"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done3 = co_await blocking([&] {
      return core::library::update_caption_sections_blocking(*db, id, std::move(sections));
    });
    auto asset_id = QV_CO_TRY(std::move(done3));
    ctx.app().emit_event("analyses://changed", {{"asset_id", asset_id}, {"kind", "caption"}});
    co_return nullptr;
  }));

  QV_TRY(d.add_spawned("list_captioned_asset_ids", [](CallContext ctx) -> CommandTask {
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done4 =
        co_await blocking([&] { return core::library::captioned_asset_ids(*db, project_id); });
    auto ids = QV_CO_TRY(std::move(done4));
    co_return ReplyValue(ids);
  }));

  QV_TRY(d.add_spawned("list_prompted_assets", [](CallContext ctx) -> CommandTask {
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done5 = co_await blocking(
        [&] { return core::library::list_assets_with_captions(*db, project_id); });
    auto items = QV_CO_TRY(std::move(done5));
    co_return core::library::write_asset_list(
        core::library::collapse_generation_sessions(std::move(items)));
  }));

  QV_TRY(d.add_spawned("get_prompted_asset", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done6 = co_await blocking(
        [&] { return core::library::get_prompted_asset_blocking(*db, asset_id); });
    auto item = QV_CO_TRY(std::move(done6));
    if (!item) co_return nullptr;
    co_return core::library::asset_with_caption_json(*item);
  }));
  return {};
}

}  // namespace qv::commands
