// Storing a canvas's view. Both names store the same way; the page flushes when it leaves.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/views.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

constexpr auto store_view = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::store_canvas_view(db, a.value, now);
};

}  // namespace

Result<void> register_canvas_view_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  QV_TRY(add_canvas_command<ValueArgs<canvas::CanvasViewInput>>(d, "project_canvas_view_upsert",
                                                                store_view));
  QV_TRY(add_canvas_command<ValueArgs<canvas::CanvasViewInput>>(d, "project_canvas_view_flush",
                                                                store_view));
  return {};
}

}  // namespace qv::commands
