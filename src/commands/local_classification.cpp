// The classification run commands: start (library, project, global), stop, the automatic
// switch and the status.
#include "commands/local_classification.h"

#include "commands/register.h"
#include "core/folder_classification/folder_job.h"
#include "core/labels/labels.h"
#include "core/local_classification/vector/vector_install.h"
#include "lib/command_rows.h"

namespace qv::commands {

namespace lc = core::local_classification;
namespace fc = core::folder_classification;
using lib::CallContext;

namespace {

// The engine's events go to every window through the application's handle, which outlives
// every task the commands spawn.
class AppEvents final : public lc::ClassifierEvents {
 public:
  // Keeps a reference, not a copy, so an instance shared with an engine must not be used once the
  // application handle is gone.
  explicit AppEvents(lib::AppHandle& app) : app_(app) {}
  // The payload is an ordered_json, which keeps its keys in the order they were inserted, and
  // emit_ordered_event takes it in that form. Routing it through a plain json value would sort the
  // keys.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    app_.emit_ordered_event(event, payload);
  }

 private:
  lib::AppHandle& app_;
};

// The one start record here that carries `install`; the project, global and folder starts have no
// such field, so their callers cannot ask for it.
struct StartArgs {
  bool install = false;
  std::optional<std::string> tag_id;
  bool pending_only = false;
  static constexpr auto json_record = json::record(
      {.name = "LocalClassificationStartArgs"}, json::field("install", &StartArgs::install),
      json::field("tagId", &StartArgs::tag_id),
      json::field("pendingOnly", &StartArgs::pending_only));
};

// project_id is a plain string here, unlike the optional tag_id, so this command names a project
// in its request whatever else is sent.
struct ProjectStartArgs {
  std::string project_id;
  bool pending_only = false;
  std::optional<std::string> tag_id;
  static constexpr auto json_record =
      json::record({.name = "ProjectClassificationStartArgs"},
                   json::field("projectId", &ProjectStartArgs::project_id),
                   json::field("pendingOnly", &ProjectStartArgs::pending_only),
                   json::field("tagId", &ProjectStartArgs::tag_id));
};

// Has no field for the locations: global_start takes them from the workspace state itself, so a
// page cannot choose them.
struct GlobalStartArgs {
  bool pending_only = false;
  std::optional<std::string> tag_id;
  static constexpr auto json_record =
      json::record({.name = "GlobalClassificationStartArgs"},
                   json::field("pendingOnly", &GlobalStartArgs::pending_only),
                   json::field("tagId", &GlobalStartArgs::tag_id));
};

struct FolderStartArgs {
  std::string root;
  bool recursive = false;
  bool pending_only = false;
  std::optional<std::string> tag_id;
  static constexpr auto json_record = json::record(
      {.name = "FolderClassificationStartArgs"}, json::field("root", &FolderStartArgs::root),
      json::field("recursive", &FolderStartArgs::recursive),
      json::field("pendingOnly", &FolderStartArgs::pending_only),
      json::field("tagId", &FolderStartArgs::tag_id));
};

// `enabled` is the value to store, not a toggle, so sending the same call twice leaves the same
// setting.
struct EnableArgs {
  bool enabled = false;
  static constexpr auto json_record = json::record({.name = "LocalClassificationEnableArgs"},
                                                   json::field("enabled", &EnableArgs::enabled));
};

using Rows = FamilyRows<ClassificationCommands>;

// Each request is a named local before the call: GCC 12 destroys a temporary argument inside a
// co_await twice.
lib::Task<std::nullptr_t> local_start(ClassificationCommands c, CallContext ctx, StartArgs a) {
  // Neither a project nor a global scope is named, so both keep the defaults of StartRequest; that
  // is what sets a library start apart from the two below. Designated initialisers must follow the
  // declaration order of the struct, so a new field has to go in at its declared place.
  lc::StartRequest request{
      .install = a.install, .tag_id = std::move(a.tag_id), .pending_only = a.pending_only};
  co_return co_await start_classification(std::move(c), std::move(ctx), std::move(request));
}

lib::Task<std::nullptr_t> project_start(ClassificationCommands c, CallContext ctx,
                                        ProjectStartArgs a) {
  // `install` is left at its default because the arguments have none. use_qiv is not set here
  // either: start_classification fills it in for the three starts that go through it.
  lc::StartRequest request{.tag_id = std::move(a.tag_id),
                           .pending_only = a.pending_only,
                           .project_id = std::move(a.project_id)};
  co_return co_await start_classification(std::move(c), std::move(ctx), std::move(request));
}

lib::Task<std::nullptr_t> global_start(ClassificationCommands c, CallContext ctx,
                                       GlobalStartArgs a) {
  // A library without a data-folder state has no locations: a run over nothing.
  auto scope = c.workspace ? core::file_workspace::file_workspace_config_snapshot(*c.workspace)
                           : core::file_workspace::FileWorkspaceConfig{};
  // The scope is moved into the request as a value, so the run is given the locations as they
  // stood when the command was called.
  lc::StartRequest request{.tag_id = std::move(a.tag_id),
                           .pending_only = a.pending_only,
                           .global_scope = std::move(scope)};
  co_return co_await start_classification(std::move(c), std::move(ctx), std::move(request));
}

// The engine a start works with: the classifier and its peers, events to the pages.
lc::ClassificationEngine engine_of(const ClassificationCommands& c, CallContext& ctx) {
  // The engine shares ownership of the classifier, the database and the paths, so a copy kept by a
  // task holds them past the end of the command. The runtime is a bare pointer that nothing here
  // keeps alive; it has to outlast any work that uses it. The call makes a new AppEvents for the
  // engine it returns.
  return {.env = {.classifier = c.classifier,
                  .events = std::make_shared<AppEvents>(ctx.app()),
                  .db = c.db,
                  .paths = c.paths},
          .peers = c.peers,
          .runtime = &ctx.runtime()};
}

// The folder is the job's to check: a start over a folder that is not there replies null and the
// job ends in phase "error".
lib::Task<std::nullptr_t> folder_start(ClassificationCommands c, CallContext ctx,
                                       FolderStartArgs a) {
  // This start does not pass through start_classification, so it reads the Qiv switch itself. A
  // change to how that switch is applied has to be made in both places.
  fc::FolderStartRequest request{
      .root = std::move(a.root),
      .recursive = a.recursive,
      .pending_only = a.pending_only,
      .tag_id = std::move(a.tag_id),
      .use_qiv = lib::settings_snapshot(*c.settings).qiv_image_classification_enabled};
  lc::ClassificationEngine engine = engine_of(c, ctx);
  // The lambda borrows `engine` and `request` from the coroutine frame. That holds because the
  // frame stays suspended at this co_await until the blocking work has returned.
  auto refusal = co_await ctx.blocking(
      [&] { return fc::start_folder_classification(engine, std::move(request)); });
  // A set value is the reason the start was turned down; an empty one means it was accepted. The
  // null reply therefore says that the job was started, not that it has finished.
  if (refusal) co_return fail(other_error(*refusal));
  co_return nullptr;
}

// The pack goes in as a borrowed pointer. `c` is a by-value parameter living in the coroutine
// frame, so its shared state stays alive until the blocking call is back.
lib::Task<std::nullptr_t> stop(ClassificationCommands c, CallContext ctx, lib::NoArgs) {
  auto stopped = co_await ctx.blocking(
      [&] { return lc::stop_local_classification(*c.classifier, *c.db, c.peers.pack.get()); });
  QV_CO_TRY(std::move(stopped));
  co_return nullptr;
}

// Writes the stored switch and nothing else: the classifier is not touched from here, so this call
// by itself neither starts nor stops a run.
lib::Task<std::nullptr_t> enable(ClassificationCommands c, CallContext ctx, EnableArgs a) {
  auto written = co_await ctx.blocking(
      [&] { return core::labels::set_local_classification_enabled(*c.db, a.enabled); });
  QV_CO_TRY(std::move(written));
  co_return nullptr;
}

// Reads from both the classifier and the database, which is why it runs as blocking work although
// it changes nothing.
lib::Task<lc::ClassifierStatus> status(ClassificationCommands c, CallContext ctx, lib::NoArgs) {
  auto read = co_await ctx.blocking([&] {
    return lc::read_local_classification_status(*c.classifier, *c.db, c.peers.pack.get());
  });
  co_return QV_CO_TRY(std::move(read));
}

lib::Task<std::nullptr_t> vector_install(ClassificationCommands c, CallContext ctx, lib::NoArgs) {
  lc::ClassificationEngine engine = engine_of(c, ctx);
  // Called directly on the coroutine, unlike the other starts, which go through ctx.blocking.
  // Anything slow added to start_vector_install ahead of its return would hold up the thread that
  // runs this command.
  auto refusal = lc::vector::start_vector_install(engine);
  if (refusal) co_return fail(other_error(*refusal));
  co_return nullptr;
}

lib::Task<std::nullptr_t> vector_uninstall(ClassificationCommands c, CallContext ctx, lib::NoArgs) {
  auto removed =
      co_await ctx.blocking([&] { return lc::vector::uninstall_vector_model(*c.classifier); });
  // The error is wrapped by other_error here, whereas stop and enable pass theirs on unchanged
  // through QV_CO_TRY.
  if (!removed) co_return fail(other_error(removed.error()));
  co_return nullptr;
}

}  // namespace

// The common path of the library, project and global starts: it completes the request, builds the
// engine and starts the run on a blocking thread.
lib::Task<std::nullptr_t> start_classification(ClassificationCommands c, CallContext ctx,
                                               lc::StartRequest request) {
  // Overwrites whatever the caller put in use_qiv, so the settings decide. The snapshot is taken
  // once per start; a switch flipped later does not alter this request.
  request.use_qiv = lib::settings_snapshot(*c.settings).qiv_image_classification_enabled;
  lc::ClassificationEngine engine = engine_of(c, ctx);
  auto refusal = co_await ctx.blocking(
      [&] { return lc::start_local_classification(engine, std::move(request)); });
  if (refusal) co_return fail(other_error(*refusal));
  co_return nullptr;
}

// Stops at the first row that cannot be added and returns its error, leaving the later rows
// untried. The names are what the pages call, so renaming one breaks its callers.
Result<void> register_local_classification_commands(lib::Dispatcher& dispatcher,
                                                    const DepsRef& deps) {
  Rows d(dispatcher, deps);
  QV_TRY(d.add("local_classification_start", local_start));
  QV_TRY(d.add("project_classification_start", project_start));
  QV_TRY(d.add("global_classification_start", global_start));
  QV_TRY(d.add("folder_classification_start", folder_start));
  QV_TRY(d.add("local_classification_stop", stop));
  QV_TRY(d.add("local_classification_enable", enable));
  QV_TRY(d.add("local_classification_status", status));
  QV_TRY(d.add("local_classification_vector_install", vector_install));
  QV_TRY(d.add("local_classification_vector_uninstall", vector_uninstall));
  return {};
}

}  // namespace qv::commands
