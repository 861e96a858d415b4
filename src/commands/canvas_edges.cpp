// Joining two cards by a typed edge inside their thread, and unjoining them.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/edge_commands.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

struct EdgeIdArgs {
  std::string edge_id;
  static constexpr auto json_record =
      json::record({.name = "EdgeIdArgs"}, json::field("edgeId", &EdgeIdArgs::edge_id));
};

CommandTask edge_create(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<ValueArgs<canvas::NewCanvasEdge>>());
  auto db = QV_CO_TRY(canvas_db(ctx));
  const auto now = call_time();
  co_return lib::reply(
      co_await ctx.blocking([&] { return canvas::create_canvas_edge(*db, a.value, now); }));
}

CommandTask edge_delete(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<EdgeIdArgs>());
  auto db = QV_CO_TRY(canvas_db(ctx));
  const auto now = call_time();
  co_return lib::reply(
      co_await ctx.blocking([&] { return canvas::delete_canvas_edge(*db, a.edge_id, now); }));
}

}  // namespace

Result<void> register_canvas_edge_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("project_canvas_edge_create", edge_create));
  QV_TRY(d.add_spawned("project_canvas_edge_delete", edge_delete));
  return {};
}

}  // namespace qv::commands
