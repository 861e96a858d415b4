// Classification labels: saving one label, and the label counts of a project and of the files a
// folder view shows.
#include "core/labels/labels.h"

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/events.h"
#include "core/labels/views.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;

namespace {

struct SaveLabelArgs {
  // Passed to the store as an optional, which leaves the choice between a new label and an
  // existing one to it. save_label replies with the id either way.
  std::optional<std::string> id;
  std::string name;
  std::string description;
  // Starts out as true, so a label counts as enabled unless the call says otherwise.
  bool enabled = true;
  static constexpr auto json_record =
      json::record({.name = "SaveLabelArgs"}, json::field("id", &SaveLabelArgs::id),
                   json::field("name", &SaveLabelArgs::name),
                   json::field("description", &SaveLabelArgs::description),
                   json::field("enabled", &SaveLabelArgs::enabled));
};

struct ProjectLabelsArgs {
  std::string project_id;
  static constexpr auto json_record = json::record(
      {.name = "ProjectLabelsArgs"}, json::field("projectId", &ProjectLabelsArgs::project_id));
};

// Carries the paths of the files on view; they are handed to the counting code in the order and
// number received.
struct GlobalViewArgs {
  std::vector<std::string> paths;
  static constexpr auto json_record =
      json::record({.name = "GlobalViewArgs"}, json::field("paths", &GlobalViewArgs::paths));
};

// The texts reach the label editor untrimmed: the name rule and the description limit are the
// store's.
lib::Task<std::string> save_label(LibraryCommands library, CallContext ctx, SaveLabelArgs a) {
  auto db = library.db;
  // The lambda reads the texts from this frame by reference, so they must stay in place until the
  // pool has finished.
  auto id = co_await ctx.blocking(
      [&] { return core::labels::save_label(*db, a.id, a.name, a.description, a.enabled); });
  // Has to come before the event: a refused save leaves here, and the page is not told of a change
  // that did not happen.
  auto saved = QV_CO_TRY(std::move(id));
  // Sent without a payload, so listeners learn that something changed but not which label, and
  // have to read again what they show.
  ctx.app().emit_event(core::events::kAssetsChanged, nullptr);
  co_return saved;
}

// Reads the labels of one project on the blocking pool. It changes nothing and therefore sends no
// event.
lib::Task<std::vector<core::labels::Label>> project_labels(LibraryCommands library, CallContext ctx,
                                                           ProjectLabelsArgs a) {
  auto db = library.db;
  auto labels = co_await ctx.blocking(
      [&] { return core::labels::project_classification_labels(*db, a.project_id); });
  co_return QV_CO_TRY(std::move(labels));
}

// Same path as project_labels, but keyed by file paths instead of a project, and it replies with a
// whole view rather than a list of labels.
lib::Task<core::labels::GlobalClassificationView> global_view(LibraryCommands library,
                                                              CallContext ctx, GlobalViewArgs a) {
  auto db = library.db;
  auto view =
      co_await ctx.blocking([&] { return core::labels::global_classification_view(*db, a.paths); });
  co_return QV_CO_TRY(std::move(view));
}

}  // namespace

// Only save_label goes by another name on the wire, local_classification_save_label; look for that
// string when tracing the page's call.
Result<void> register_label_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  LibraryRows d(dispatcher, deps);
  QV_TRY(d.add("local_classification_save_label", save_label));
  QV_TRY(d.add("project_classification_labels", project_labels));
  QV_TRY(d.add("global_classification_view", global_view));
  return {};
}

}  // namespace qv::commands
