// Named groups of cards: create with members, update, replace the members, delete.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/group_commands.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

struct GroupCreateArgs {
  canvas::NewCanvasGroup value;
  std::vector<std::string> node_ids;
  static constexpr auto json_record =
      json::record({.name = "GroupCreateArgs"}, json::field("value", &GroupCreateArgs::value),
                   json::field("nodeIds", &GroupCreateArgs::node_ids));
};

struct GroupItemsArgs {
  std::string group_id;
  std::vector<std::string> node_ids;
  static constexpr auto json_record =
      json::record({.name = "GroupItemsArgs"}, json::field("groupId", &GroupItemsArgs::group_id),
                   json::field("nodeIds", &GroupItemsArgs::node_ids));
};

struct GroupIdArgs {
  std::string group_id;
  static constexpr auto json_record =
      json::record({.name = "GroupIdArgs"}, json::field("groupId", &GroupIdArgs::group_id));
};

CommandTask group_create(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<GroupCreateArgs>());
  auto db = QV_CO_TRY(canvas_db(ctx));
  const auto now = call_time();
  co_return lib::reply(co_await ctx.blocking(
      [&] { return canvas::create_canvas_group(*db, a.value, a.node_ids, now); }));
}

CommandTask group_update(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<ValueArgs<canvas::CanvasGroup>>());
  auto db = QV_CO_TRY(canvas_db(ctx));
  const auto now = call_time();
  co_return lib::reply(
      co_await ctx.blocking([&] { return canvas::update_canvas_group(*db, a.value, now); }));
}

CommandTask group_set_items(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<GroupItemsArgs>());
  auto db = QV_CO_TRY(canvas_db(ctx));
  const auto now = call_time();
  co_return lib::reply(co_await ctx.blocking(
      [&] { return canvas::set_canvas_group_items(*db, a.group_id, a.node_ids, now); }));
}

CommandTask group_delete(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<GroupIdArgs>());
  auto db = QV_CO_TRY(canvas_db(ctx));
  const auto now = call_time();
  co_return lib::reply(
      co_await ctx.blocking([&] { return canvas::delete_canvas_group(*db, a.group_id, now); }));
}

}  // namespace

Result<void> register_canvas_group_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("project_canvas_group_create", group_create));
  QV_TRY(d.add_spawned("project_canvas_group_update", group_update));
  QV_TRY(d.add_spawned("project_canvas_group_set_items", group_set_items));
  QV_TRY(d.add_spawned("project_canvas_group_delete", group_delete));
  return {};
}

}  // namespace qv::commands
