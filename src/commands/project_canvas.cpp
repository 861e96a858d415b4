// The canvas of one project as a whole: its snapshot, its canvas row and draft, the opening
// stamp, and the materialisation of a project that so far lived only in the page.
#include "commands/project_canvas.h"

#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/canvas_row.h"
#include "core/canvas/materialize.h"
#include "core/canvas/snapshot.h"
#include "core/file_workspace/state.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

// The draft travels as text: nothing here parses it, and it is handed to update_canvas_draft
// exactly as the page sent it.
struct UpdateDraftArgs {
  std::string project_id;
  std::string draft_json;
  static constexpr auto json_record = json::record(
      {.name = "UpdateDraftArgs"}, json::field("projectId", &UpdateDraftArgs::project_id),
      json::field("draftJson", &UpdateDraftArgs::draft_json));
};

// Everything the page built before the project had rows arrives in this one call, so the canvas,
// its first threads and nodes and an optional view are handed over together.
struct MaterializeArgs {
  canvas::ProjectCanvasMaterializeInput value;
  std::vector<canvas::NewCreativeThread> initial_threads;
  std::vector<canvas::NewCanvasNode> initial_nodes;
  std::optional<canvas::CanvasViewInput> initial_view;
  using R = MaterializeArgs;
  static constexpr auto json_record = json::record(
      {.name = "MaterializeArgs"}, json::field("value", &R::value),
      json::field("initialThreads", &R::initial_threads),
      json::field("initialNodes", &R::initial_nodes), json::field("initialView", &R::initial_view));
};

// The writer returns finished JSON text, and RawReply keeps the snapshot type in the signature
// while the text goes out without being built as objects first.
constexpr auto project_canvas_get =
    [](db::Database& db, const auto& a,
       std::int64_t) -> Result<lib::RawReply<canvas::ProjectCanvasSnapshot>> {
  // A 20k-card canvas is written straight from its rows to text.
  return lib::RawReply<canvas::ProjectCanvasSnapshot>{
      QV_TRY(canvas::write_project_canvas_snapshot(db, a.project_id))};
};

// The argument is generic here, and its real type is picked at registration. Get, ensure and touch
// all use ProjectIdArgs, and the unnamed last parameter is the time, which ensure does not need.
constexpr auto project_canvas_ensure = [](db::Database& db, const auto& a, std::int64_t) {
  return canvas::ensure_project_canvas(db, a.project_id);
};

constexpr auto project_canvas_update_draft = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::update_canvas_draft(db, a.project_id, a.draft_json, now);
};

// Opening a project through set_active_project sets the same stamp; this command sets it without
// changing which project is open.
constexpr auto project_canvas_touch = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::mark_project_opened(db, a.project_id, now);
};

// Unlike the other canvas commands this one is a coroutine of its own, because it needs the
// workspace state as well as the database.
lib::Task<core::canvas::ProjectCanvas> project_canvas_materialize(MaterializeCommands deps,
                                                                  CallContext ctx,
                                                                  MaterializeArgs a) {
  auto db = deps.db;
  auto workspace = deps.workspace;
  // The four parts are moved out of the arguments, so `a` must not be read below this line.
  canvas::CanvasMaterialization m{std::move(a.value), std::move(a.initial_threads),
                                  std::move(a.initial_nodes), std::move(a.initial_view)};
  const auto now = db->clock().unix_seconds();
  // The lambda captures by reference. That holds because db, workspace, m and now live in the
  // coroutine frame, which waits here until the blocking step is done.
  auto result = co_await ctx.blocking(
      [&] { return canvas::materialize_project_canvas(*db, *workspace, m, now); });
  co_return QV_CO_TRY(std::move(result));
}

}  // namespace

Result<void> register_project_canvas_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  QV_TRY(add_canvas_command<ProjectIdArgs>(d, "project_canvas_get", project_canvas_get));
  QV_TRY(add_canvas_command<ProjectIdArgs>(d, "project_canvas_ensure", project_canvas_ensure));
  QV_TRY(add_canvas_command<UpdateDraftArgs>(d, "project_canvas_update_draft",
                                             project_canvas_update_draft));
  QV_TRY(add_canvas_command<ProjectIdArgs>(d, "project_canvas_touch", project_canvas_touch));
  // A second row helper is needed because these handlers take MaterializeCommands instead of a
  // bare database. Both helpers feed the same dispatcher.
  FamilyRows<MaterializeCommands> materialize(dispatcher, deps);
  QV_TRY(materialize.add("project_canvas_materialize", project_canvas_materialize));
  return {};
}

}  // namespace qv::commands
