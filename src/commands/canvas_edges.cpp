// Joining two cards by a typed edge inside their thread, and unjoining them.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/edge_commands.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

struct EdgeIdArgs {
  std::string edge_id;
  static constexpr auto json_record =
      json::record({.name = "EdgeIdArgs"}, json::field("edgeId", &EdgeIdArgs::edge_id));
};

// `a` is generic, so its type comes from the record named at registration: here `a.value` is a
// NewCanvasEdge. The reply type is in turn deduced from what this call returns.
constexpr auto edge_create = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::create_canvas_edge(db, a.value, now);
};

// The edge id alone names the edge; the page sends neither its cards nor its thread.
constexpr auto edge_delete = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::delete_canvas_edge(db, a.edge_id, now);
};

}  // namespace

// QV_TRY stops at the first name that is refused, so the commands after it stay unregistered and
// the caller gets the error.
Result<void> register_canvas_edge_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  QV_TRY(add_canvas_command<ValueArgs<canvas::NewCanvasEdge>>(d, "project_canvas_edge_create",
                                                              edge_create));
  QV_TRY(add_canvas_command<EdgeIdArgs>(d, "project_canvas_edge_delete", edge_delete));
  return {};
}

}  // namespace qv::commands
