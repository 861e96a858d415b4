// The project list and its titles, the project the page has open, explicit membership and the
// two-step project deletion.
#include "commands/projects.h"

#include "commands/canvas_common.h"
#include "commands/library_common.h"
#include "commands/register.h"
#include "core/canvas/canvas_row.h"
#include "core/canvas/records.h"
#include "core/events.h"
#include "core/file_workspace/project_folders.h"
#include "core/project_deletion/deletion_plan.h"
#include "core/project_deletion/project_deletion.h"
#include "core/projects/project_creation.h"
#include "core/projects/projects.h"
#include "lib/autoname_hook.h"
#include "lib/command_rows.h"
#include "support/ids.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace projects = core::projects;
namespace deletion = core::project_deletion;

namespace {

// Shared by the manual rename and the title taken from the first prompt. The title is passed on as
// received, with no trimming at this level.
struct TitleArgs {
  std::string project_id;
  std::string title;
  static constexpr auto json_record =
      json::record({.name = "TitleArgs"}, json::field("projectId", &TitleArgs::project_id),
                   json::field("title", &TitleArgs::title));
};

struct ActiveProjectArgs {
  // Null means that no project is open any more; set_active_project then skips the database and
  // only clears the state.
  std::optional<std::string> project_id;
  static constexpr auto json_record = json::record(
      {.name = "ActiveProjectArgs"}, json::field("projectId", &ActiveProjectArgs::project_id));
};

// Shared by adding and removing, which differ only in the operation given to change_membership.
struct MembershipArgs {
  std::string project_id;
  std::vector<std::string> asset_ids;
  static constexpr auto json_record = json::record(
      {.name = "MembershipArgs"}, json::field("projectId", &MembershipArgs::project_id),
      json::field("assetIds", &MembershipArgs::asset_ids));
};

struct DeleteProjectArgs {
  std::string project_id;
  // Only "keep" and "delete_exclusive" are accepted; delete_project refuses other text before it
  // touches the database.
  std::string mode;
  std::optional<std::string> confirmation;
  static constexpr auto json_record = json::record(
      {.name = "DeleteProjectArgs"}, json::field("projectId", &DeleteProjectArgs::project_id),
      json::field("mode", &DeleteProjectArgs::mode),
      json::field("confirmation", &DeleteProjectArgs::confirmation));
};

struct CreateProjectArgs {
  std::string workspace_path;
  static constexpr auto json_record =
      json::record({.name = "CreateProjectArgs"},
                   json::field("workspacePath", &CreateProjectArgs::workspace_path));
};

struct BlankProjectArgs {
  // May be blank or padded with spaces; create_blank_project_step trims it and puts in a default
  // name.
  std::string name;
  static constexpr auto json_record =
      json::record({.name = "BlankProjectArgs"}, json::field("name", &BlankProjectArgs::name));
};

// The new project's summary; it was written moments ago, so its absence is NotFound.
Result<projects::ProjectSummary> new_project_summary(db::Database& db, const std::string& id) {
  // Two failures are kept apart: a read that fails is returned as its own error, while a read that
  // succeeds but finds nothing becomes NotFound.
  auto summary = QV_TRY(projects::get_project_summary(db, id));
  if (!summary) return fail(AppError::not_found("project " + id));
  return std::move(*summary);
}

// Called only after the blocking step has succeeded, so naming is scheduled for assets whose
// import did not fail.
void schedule_auto_names(lib::AutoNaming& naming, const std::vector<core::assets::Asset>& assets) {
  for (const auto& asset : assets) naming.schedule_auto_name(asset);
}

// The folder checks, the rows, the imports and the summary, as one step off the async workers.
struct CreatedProject {
  // The result becomes the reply, while the assets stay on this side and are used only to schedule
  // their names.
  projects::ProjectImportResult result;
  std::vector<core::assets::Asset> assets;
};

Result<CreatedProject> create_user_project_step(db::Database& db,
                                                const core::assets::LibraryPaths& paths,
                                                core::file_workspace::FileWorkspaceState* folder,
                                                const std::string& picked) {
  // The picked folder is prepared first, and an error here returns before create_user_project is
  // called. The id made here is also the one the summary is read back with.
  const auto project = QV_TRY(projects::prepare_user_project(db.clock(), picked));
  auto assets = QV_TRY(projects::create_user_project(db, paths, folder, project));
  auto summary = QV_TRY(new_project_summary(db, project.id));
  // The count is taken before the vector is moved away and fills both numbers of the result: three
  // imported assets give 3 and 3.
  const auto n = assets.size();
  return CreatedProject{{std::move(summary), n, n}, std::move(assets)};
}

lib::Task<lib::ReplyValue> create_project(ProjectCommands deps, CallContext ctx,
                                          CreateProjectArgs a) {
  auto db = deps.db;
  auto paths = deps.paths;
  auto folder = deps.workspace;
  // Paths, folder and database are held in the coroutine frame, so the references in the lambda
  // stay valid while the step runs on another thread.
  auto created_result = co_await ctx.blocking(
      [&] { return create_user_project_step(*db, *paths, folder.get(), a.workspace_path); });
  auto created = QV_CO_TRY(std::move(created_result));
  // The order matters: the line above returns on failure, so a failed creation schedules no names
  // and sends no events.
  schedule_auto_names(*deps.naming, created.assets);
  emit_projects_and_library_changed(ctx);
  co_return json::raw_json(projects::serialize_project_import_result(created.result));
}

// The folder is made (and recorded) before any row is written: without it nothing is.
Result<projects::ProjectImportResult> create_blank_project_step(
    db::Database& db, core::file_workspace::FileWorkspaceState& workspace, std::string_view name) {
  projects::NewProject project;
  // The id has to exist before the folder does, because both the folder call and the workspace key
  // are built from it.
  project.id = ids::new_ulid(db.clock());
  // A name of "  Cats  " becomes "Cats", and one made only of white space becomes empty and takes
  // the default on the next line.
  project.name = std::string(text::trim_white_space(name));
  if (project.name.empty()) project.name = "未命名项目";
  project.folder = QV_TRY(
      core::file_workspace::ensure_project_workspace_folder(workspace, project.id, project.name));
  // A path may hold bytes that are not valid UTF-8. The text form replaces them, while
  // project.folder keeps the exact path.
  project.workspace_path = text::to_valid_utf8_lossy(project.folder.native());
  // The key comes from the id and not from the name, so two blank projects with the same name
  // still get different keys.
  project.workspace_key = "blank:" + project.id;
  QV_TRY(projects::create_blank_project_rows(db, project));
  // Both counts are zero because a blank project imports nothing.
  return projects::ProjectImportResult{QV_TRY(new_project_summary(db, project.id)), 0, 0};
}

lib::Task<lib::ReplyValue> create_blank_project(ProjectCommands deps, CallContext ctx,
                                                BlankProjectArgs a) {
  auto db = deps.db;
  auto workspace = deps.workspace;
  auto result_result =
      co_await ctx.blocking([&] { return create_blank_project_step(*db, *workspace, a.name); });
  auto result = QV_CO_TRY(std::move(result_result));
  // Only the project list is announced: no asset was added, so the library event that
  // create_project sends as well is not needed.
  ctx.app().emit_event(core::events::kProjectsChanged, nullptr);
  co_return json::raw_json(projects::serialize_project_import_result(result));
}

// The bound folder of a 'user' project, canonical.
Result<std::filesystem::path> refreshable_folder(db::Database& db, const std::string& id) {
  // The checks run from general to specific, each with its own error: the project is missing, it
  // has no local folder of its own, or the folder can no longer be resolved.
  auto summary = QV_TRY(projects::get_project_summary(db, id));
  if (!summary) return fail(AppError::not_found("project " + id));
  if (summary->kind != "user") {
    return fail(AppError::other("该项目没有关联的本地文件夹，无法更新"));
  }
  std::error_code ec;
  // The canonical call resolves symbolic links and fails if the path does not exist. The overload
  // with an error code reports that as a value instead of throwing.
  auto folder = std::filesystem::canonical(summary->workspace_path, ec);
  if (ec) return fail(AppError::other("项目文件夹不存在或已被移动：" + summary->workspace_path));
  return folder;
}

struct RefreshReply {
  // The key in the reply is "added_count" in snake case, unlike the camel case keys of the
  // arguments; renaming it changes what the page receives.
  std::uint64_t added_count = 0;
  static constexpr auto json_record = json::record(
      {.name = "RefreshReply"}, json::field("added_count", &RefreshReply::added_count));
};

lib::Task<RefreshReply> refresh_project(ProjectCommands deps, CallContext ctx,
                                        canvas_detail::ProjectIdArgs a) {
  auto db = deps.db;
  auto paths = deps.paths;
  auto folder = deps.workspace;
  // Looking up the folder and refreshing it share one blocking step, so a missing folder ends the
  // command before anything is imported.
  auto outcome_result = co_await ctx.blocking([&]() -> Result<projects::RefreshOutcome> {
    const auto workspace = QV_TRY(refreshable_folder(*db, a.project_id));
    return projects::refresh_project_folder(*db, *paths, folder.get(), a.project_id, workspace);
  });
  auto outcome = QV_CO_TRY(std::move(outcome_result));
  // The outcome is split: its assets go to naming and only its count goes back to the page. The
  // events are sent even if the count is 0.
  schedule_auto_names(*deps.naming, outcome.assets);
  emit_projects_and_library_changed(ctx);
  co_return RefreshReply{outcome.added_count};
}

lib::Task<lib::ReplyValue> list_projects(ProjectCommands deps, CallContext ctx, lib::NoArgs) {
  auto db = deps.db;
  auto rows_result = co_await ctx.blocking([&] { return projects::list_projects(*db); });
  auto rows = QV_CO_TRY(std::move(rows_result));
  // The rows are already serialised to JSON text, so they are wrapped as raw JSON and not encoded
  // a second time.
  co_return json::raw_json(projects::serialize_project_summaries(rows));
}

constexpr auto project_canvas_rename = [](db::Database& db, const TitleArgs& a, std::int64_t now) {
  return projects::rename_project(db, a.project_id, a.title, now);
};

// Takes the same arguments as the rename but calls a separate core function, so the rules for an
// automatic title stay apart from those for one typed by the user.
constexpr auto project_canvas_title_from_first_prompt = [](db::Database& db, const TitleArgs& a,
                                                           std::int64_t now) {
  return projects::title_project_from_first_prompt(db, a.project_id, a.title, now);
};

// Summary, canvas row and opening stamp, each its own lock hold; the state changes only after
// all three succeeded, so a failure leaves the open project as it was.
Result<void> open_project(db::Database& db, const std::string& project_id, std::int64_t now) {
  // The inner QV_TRY deals with a failed read; the condition itself then tests whether a project
  // was found.
  if (!QV_TRY(projects::get_project_summary(db, project_id))) {
    return fail(AppError::not_found("project " + project_id));
  }
  // Nothing here undoes an earlier step: if the stamp below fails, a canvas row made by this line
  // stays, but the open project does not change.
  QV_TRY(core::canvas::ensure_project_canvas(db, project_id));
  QV_TRY(core::canvas::mark_project_opened(db, project_id, now));
  return {};
}

lib::Task<std::nullptr_t> set_active_project(ProjectCommands deps, CallContext ctx,
                                             ActiveProjectArgs a) {
  auto state = deps.active_project;
  // Only a real id is checked against the database. With null the block is skipped and the state
  // is cleared below.
  if (a.project_id) {
    auto db = deps.db;
    const std::int64_t now = db->clock().unix_seconds();
    auto done = co_await ctx.blocking([&] { return open_project(*db, *a.project_id, now); });
    QV_CO_TRY(std::move(done));
  }
  // The id is moved only now, because the blocking step above still reads it by reference.
  projects::set_active_project_id(*state, std::move(a.project_id));
  co_return nullptr;
}

// Both membership commands: one blocking step, then the two events, then its count.
template <class Op>
lib::Task<std::uint64_t> change_membership(ProjectCommands deps, CallContext ctx, MembershipArgs a,
                                           Op op) {
  auto db = deps.db;
  // The operation must accept a database, a project id and a list of asset ids and return a Result
  // with a count. It runs inside the blocking step, so it should not touch the call context.
  auto changed_result = co_await ctx.blocking([&] { return op(*db, a.project_id, a.asset_ids); });
  const auto changed = QV_CO_TRY(std::move(changed_result));
  // Sent after each successful operation, even when the count is 0; a failed one has already
  // returned above.
  emit_projects_and_library_changed(ctx);
  co_return changed;
}

lib::Task<std::uint64_t> add_assets_to_project(ProjectCommands deps, CallContext ctx,
                                               MembershipArgs a) {
  // The lambda gives link_assets_to_project the three-argument form that change_membership calls;
  // the unlink function below is passed directly.
  return change_membership(
      std::move(deps), std::move(ctx), std::move(a),
      [](db::Database& db, std::string_view project, const std::vector<std::string>& ids) {
        return projects::link_assets_to_project(db, project, ids);
      });
}

lib::Task<std::uint64_t> remove_assets_from_project(ProjectCommands deps, CallContext ctx,
                                                    MembershipArgs a) {
  return change_membership(std::move(deps), std::move(ctx), std::move(a),
                           projects::unlink_assets_from_project);
}

// Tells the page what a deletion would affect before it asks for one. It sends no events and
// leaves the open project alone.
lib::Task<lib::ReplyValue> project_delete_impact(ProjectCommands deps, CallContext ctx,
                                                 canvas_detail::ProjectIdArgs a) {
  auto db = deps.db;
  auto paths = deps.paths;
  auto folder = deps.workspace;
  auto impact_result = co_await ctx.blocking([&] {
    return deletion::read_project_delete_impact(*db, *paths, folder.get(), a.project_id);
  });
  auto impact = QV_CO_TRY(std::move(impact_result));
  co_return deletion::serialize_project_delete_impact(impact);
}

lib::Task<lib::ReplyValue> delete_project(ProjectCommands deps, CallContext ctx,
                                          DeleteProjectArgs a) {
  if (a.mode != "keep" && a.mode != "delete_exclusive") {
    co_return fail(AppError::other("不支持的项目删除方式"));
  }
  auto db = deps.db;
  auto paths = deps.paths;
  auto state = deps.active_project;
  auto folder = deps.workspace;
  // Without a confirmation nothing goes physically; a missing one in physical mode is the empty
  // text, which no plan matches.
  std::optional<std::string> confirmation;
  // A confirmation sent along with "keep" is dropped here. So "keep" with "abc" passes no value,
  // while "delete_exclusive" with "abc" passes "abc".
  if (a.mode == "delete_exclusive") confirmation = a.confirmation.value_or("");
  auto outcome_result = co_await ctx.blocking([&] {
    return deletion::transfer_and_delete_project(*db, *paths, folder.get(), a.project_id,
                                                 confirmation);
  });
  auto outcome = QV_CO_TRY(std::move(outcome_result));
  // Checked only after the deletion succeeded, so a refused one leaves the project open. If
  // another project is open, it stays open.
  if (projects::get_active_project_id(*state) == a.project_id) {
    projects::set_active_project_id(*state, std::nullopt);
  }
  // The events come after the state is cleared, so a listener that asks for the open project no
  // longer gets the deleted id.
  emit_projects_and_library_changed(ctx);
  co_return deletion::serialize_project_deletion_outcome(outcome);
}

}  // namespace

Result<void> register_project_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<ProjectCommands> d(dispatcher, deps);
  QV_TRY(d.add("create_project", create_project));
  QV_TRY(d.add("create_blank_project", create_blank_project));
  QV_TRY(d.add("refresh_project", refresh_project));
  QV_TRY(d.add("list_projects", list_projects));
  // The two title commands need only the database and the time, so they use the canvas row helper.
  // The other rows of this family need ProjectCommands.
  canvas_detail::CanvasRows canvas(dispatcher, deps);
  QV_TRY(canvas_detail::add_canvas_command<TitleArgs>(canvas, "project_canvas_rename",
                                                      project_canvas_rename));
  QV_TRY(canvas_detail::add_canvas_command<TitleArgs>(
      canvas, "project_canvas_title_from_first_prompt", project_canvas_title_from_first_prompt));
  QV_TRY(d.add("set_active_project", set_active_project));
  QV_TRY(d.add("add_assets_to_project", add_assets_to_project));
  QV_TRY(d.add("remove_assets_from_project", remove_assets_from_project));
  QV_TRY(d.add("project_delete_impact", project_delete_impact));
  QV_TRY(d.add("delete_project", delete_project));
  return {};
}

}  // namespace qv::commands
