// Storing a canvas's view. Both names store the same way; the page flushes when it leaves.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/views.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

CommandTask store_view(CallContext ctx) {
  return run_canvas_command<ValueArgs<canvas::CanvasViewInput>>(
      std::move(ctx), [](db::Database& db, const auto& a, std::int64_t now) {
        return canvas::store_canvas_view(db, a.value, now);
      });
}

}  // namespace

Result<void> register_canvas_view_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("project_canvas_view_upsert", store_view));
  QV_TRY(d.add_spawned("project_canvas_view_flush", store_view));
  return {};
}

}  // namespace qv::commands
