// Looking behind generated assets: the generation history of an asset's session, the generation
// groups of assets, and the recent generation sessions of the generation panel.
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/generation/generation_details.h"
#include "core/generation/recent_tasks.h"
#include "core/library/asset_lookups.h"
#include "core/library/library_paths.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
using namespace library_detail;

Result<void> register_library_history_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("generation_history", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto paths = QV_CO_TRY(ctx.state<core::library::LibraryPaths>("paths"));
    const auto annotations = core::library::annotations_dir(*paths);
    auto done = co_await blocking([&] {
      return core::generation::asset_generation_history(*db, asset_id, project_id, annotations);
    });
    auto history = QV_CO_TRY(std::move(done));
    co_return core::generation::generation_history_json(history);
  }));

  QV_TRY(d.add_spawned("list_generation_group", [](CallContext ctx) -> CommandTask {
    auto asset_id = QV_CO_TRY(ctx.arg<std::string>("assetId"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done = co_await blocking(
        [&] { return core::library::list_conversation_assets(*db, asset_id, project_id); });
    auto group = QV_CO_TRY(std::move(done));
    co_return core::library::asset_list_json(group);
  }));

  QV_TRY(d.add_spawned("list_generation_groups", [](CallContext ctx) -> CommandTask {
    auto asset_ids = QV_CO_TRY(ctx.arg<std::vector<std::string>>("assetIds"));
    auto project_id = QV_CO_TRY(ctx.optional_arg<std::string>("projectId"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto done = co_await blocking([&] {
      return core::generation::list_generation_groups_blocking(*db, asset_ids, project_id);
    });
    auto groups = QV_CO_TRY(std::move(done));
    ReplyValue out = ReplyValue::object();
    for (const auto& [id, group] : groups) out[id] = core::library::asset_list_json(group);
    co_return out;
  }));

  QV_TRY(d.add_spawned("recent_gen_sessions", [](CallContext ctx) -> CommandTask {
    auto limit = QV_CO_TRY(ctx.optional_arg<std::int64_t>("limit"));
    auto db = QV_CO_TRY(library_db(ctx));
    auto paths = QV_CO_TRY(ctx.state<core::library::LibraryPaths>("paths"));
    const auto annotations = core::library::annotations_dir(*paths);
    auto done = co_await blocking(
        [&] { return core::generation::list_recent_tasks(*db, limit, annotations); });
    auto sessions = QV_CO_TRY(std::move(done));
    co_return core::generation::recent_gen_sessions_json(sessions);
  }));
  return {};
}

}  // namespace qv::commands
