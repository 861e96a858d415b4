// A project's workflow document: read it with its revision, save a new revision.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas_workflow/store.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace workflow = core::canvas_workflow;

namespace {

// The document is plain JSON with no record of its own, so this layer accepts whatever shape the
// page sends.
struct SaveArgs {
  std::string project_id;
  std::int64_t revision = 0;
  nlohmann::json document;
  static constexpr auto json_record = json::record(
      {.name = "SaveArgs"}, json::field("projectId", &SaveArgs::project_id),
      json::field("revision", &SaveArgs::revision), json::field("document", &SaveArgs::document));
};

// Ignores the time argument, as workflow_save does: the store functions are not given the call's
// time.
constexpr auto workflow_get = [](db::Database& db, const auto& a, std::int64_t) {
  return workflow::get_canvas_workflow(db, a.project_id);
};

// The page's revision goes to the store together with the document. Nothing is compared here, so a
// refusal over the revision can only come from the store.
constexpr auto workflow_save = [](db::Database& db, const auto& a, std::int64_t) {
  return workflow::save_canvas_workflow(db, a.project_id, a.revision, a.document);
};

}  // namespace

Result<void> register_canvas_workflow_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  QV_TRY(add_canvas_command<ProjectIdArgs>(d, "canvas_workflow_get", workflow_get));
  QV_TRY(add_canvas_command<SaveArgs>(d, "canvas_workflow_save", workflow_save));
  return {};
}

}  // namespace qv::commands
