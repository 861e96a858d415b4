// The moves of the data folder and of old-layout library files: preview, schedule and cancel.
// The moves themselves run at the next start.
#include "commands/file_workspace_moves.h"

#include "commands/register.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/data_folder_move.h"
#include "core/file_workspace/legacy_move.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
namespace fw = core::file_workspace;

namespace {

// Carries two preview-then-schedule exchanges between the page and the core move functions, one
// for the data folder and one for older library files. A preview returns paths, totals and a
// token, and the matching schedule command passes the token it is given on to core. Both schedule
// commands first go through refuse_while_classifying, while the previews and the cancel do not.
// Previews and schedules run their core call through ctx.blocking, and the preview handlers then
// turn core's result into a reply struct with its paths as strings.
struct MovePreviewArgs {
  std::string parent;
  static constexpr auto json_record =
      json::record({.name = "MovePreviewArgs"}, json::field("parent", &MovePreviewArgs::parent));
};

// The token is the one MovePreviewReply carried. It goes to core together with parent, both
// unchanged.
struct MoveScheduleArgs {
  std::string parent;
  std::string token;
  static constexpr auto json_record =
      json::record({.name = "MoveScheduleArgs"}, json::field("parent", &MoveScheduleArgs::parent),
                   json::field("token", &MoveScheduleArgs::token));
};

struct HistoryScheduleArgs {
  std::string token;
  // Optional, so the page may leave it out; the schedule handler then uses false.
  std::optional<bool> skip_missing;
  static constexpr auto json_record = json::record(
      {.name = "HistoryScheduleArgs"}, json::field("token", &HistoryScheduleArgs::token),
      json::field("skipMissing", &HistoryScheduleArgs::skip_missing));
};

// Filled by position in file_workspace_move_preview. Source and target share a type, as do the
// three totals, so reordering members here without changing that list would compile and report
// wrong values.
struct MovePreviewReply {
  std::string source;
  std::string target;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t projects = 0;
  std::string token;
  bool create_only = false;
  static constexpr auto json_record = json::record(
      {.name = "FileWorkspaceMovePreview"}, json::field("source", &MovePreviewReply::source),
      json::field("target", &MovePreviewReply::target),
      json::field("files", &MovePreviewReply::files),
      json::field("bytes", &MovePreviewReply::bytes),
      json::field("projects", &MovePreviewReply::projects),
      json::field("token", &MovePreviewReply::token),
      json::field("create_only", &MovePreviewReply::create_only));
};

// Also filled by position, from one entry of the core preview's folders.
struct HistoryFolderReply {
  std::string id;
  std::string name;
  std::string path;
  std::uint64_t files = 0;
  static constexpr auto json_record =
      json::record({.name = "HistoryMoveFolder"}, json::field("id", &HistoryFolderReply::id),
                   json::field("name", &HistoryFolderReply::name),
                   json::field("path", &HistoryFolderReply::path),
                   json::field("files", &HistoryFolderReply::files));
};

// One file the core preview lists as missing. Whether such files may be skipped is decided by
// skip_missing when the move is scheduled.
struct HistoryMissingReply {
  std::string id;
  std::string path;
  static constexpr auto json_record =
      json::record({.name = "HistoryMoveMissingFile"}, json::field("id", &HistoryMissingReply::id),
                   json::field("path", &HistoryMissingReply::path));
};

// Filled in two steps: the plain values by position in one braced list, then folders and missing
// by loops. The token sits between those two vectors, so the list needs an empty placeholder on
// either side of it.
struct HistoryPreviewReply {
  std::string source;
  std::string target;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t projects = 0;
  std::uint64_t global = 0;
  std::uint64_t shared = 0;
  std::vector<HistoryFolderReply> folders;
  std::string token;
  std::vector<HistoryMissingReply> missing;
  static constexpr auto json_record = json::record(
      {.name = "FileWorkspaceHistoryPreview"}, json::field("source", &HistoryPreviewReply::source),
      json::field("target", &HistoryPreviewReply::target),
      json::field("files", &HistoryPreviewReply::files),
      json::field("bytes", &HistoryPreviewReply::bytes),
      json::field("projects", &HistoryPreviewReply::projects),
      json::field("global", &HistoryPreviewReply::global),
      json::field("shared", &HistoryPreviewReply::shared),
      json::field("folders", &HistoryPreviewReply::folders),
      json::field("token", &HistoryPreviewReply::token),
      json::field("missing", &HistoryPreviewReply::missing));
};

// Asked before anything is read, so a running classification leaves everything as it was.
Result<void> refuse_while_classifying(const MoveCommands& deps, const char* refusal) {
  // There are three outcomes. An unset function is never called and lets the command go on, true
  // returns the given refusal, and a failed status check returns its own error, so an unknown
  // state is not taken for idle.
  if (deps.classifier_busy && QV_TRY(deps.classifier_busy())) return fail(other_error(refusal));
  return {};
}

lib::Task<MovePreviewReply> file_workspace_move_preview(MoveCommands deps, CallContext ctx,
                                                        MovePreviewArgs a) {
  // The target is checked against both the workspace and the library root. The lambda's references
  // stay valid because the coroutine frame holds deps and the arguments while it waits.
  auto result = co_await ctx.blocking(
      [&] { return fw::validate_move_target(*deps.workspace, a.parent, deps.paths->root); });
  const fw::MovePreview p = QV_CO_TRY(std::move(result));
  // The order here must match the members of MovePreviewReply exactly.
  co_return MovePreviewReply{p.source.string(), p.target.string(), p.files,      p.bytes,
                             p.projects,        p.token,           p.create_only};
}

// A plain Result handler with no blocking step. Success has nothing to report, so the reply is
// null; a failed cancel returns its error.
Result<std::nullptr_t> file_workspace_move_cancel(MoveCommands deps, CallContext&, lib::NoArgs) {
  QV_TRY(fw::cancel_file_workspace_move(*deps.workspace));
  return nullptr;
}

lib::Task<std::nullptr_t> file_workspace_move_schedule(MoveCommands deps, CallContext ctx,
                                                       MoveScheduleArgs a) {
  // Asked before the blocking step, so a refusal returns with nothing scheduled. The message asks
  // the user to stop automatic classification first.
  QV_CO_TRY(refuse_while_classifying(deps, "请先停止自动分类，再迁移资料目录"));
  auto result = co_await ctx.blocking([&] {
    return fw::schedule_file_workspace_move(*deps.workspace, deps.paths->root, *deps.db, a.parent,
                                            a.token);
  });
  // Only failure matters here: an error from scheduling ends the command, and a success value is
  // dropped in favour of null.
  QV_CO_TRY(std::move(result));
  co_return nullptr;
}

lib::Task<HistoryPreviewReply> file_workspace_history_preview(MoveCommands deps, CallContext ctx,
                                                              lib::NoArgs) {
  auto result = co_await ctx.blocking([&] {
    // Works from the library's images folder, where the data-folder move uses the library root.
    // The schedule command below has to pass the same folder, so that both look at the same files.
    return fw::preview_legacy_library_move(*deps.workspace, deps.paths->images_dir, *deps.db);
  });
  const fw::HistoryPreview p = QV_CO_TRY(std::move(result));
  // The two empty braces hold the places of folders and missing, which the loops below fill.
  // Dropping the first would put the token in the wrong position.
  HistoryPreviewReply reply{p.source.string(), p.target.string(), p.files, p.bytes, p.projects,
                            p.global,          p.shared,          {},      p.token, {}};
  // Each core path becomes a string here; the entries keep core's order.
  for (const auto& f : p.folders) {
    reply.folders.push_back({f.id, f.name, f.path.string(), f.files});
  }
  for (const auto& m : p.missing) reply.missing.push_back({m.id, m.path.string()});
  co_return reply;
}

lib::Task<std::nullptr_t> file_workspace_history_schedule(MoveCommands deps, CallContext ctx,
                                                          HistoryScheduleArgs a) {
  // The same gate as for the data-folder move, with a message that names the older library files
  // instead.
  QV_CO_TRY(refuse_while_classifying(deps, "请先停止自动分类，再迁移历史素材"));
  auto result = co_await ctx.blocking([&] {
    // An absent skip_missing counts as false, so missing files are skipped only when the page asks
    // for it explicitly.
    return fw::schedule_legacy_library_move(*deps.workspace, deps.paths->images_dir, *deps.db,
                                            a.token, a.skip_missing.value_or(false));
  });
  QV_CO_TRY(std::move(result));
  co_return nullptr;
}

}  // namespace

// Rows are attached in order, and the first failure ends registration with its error. The last add
// is returned directly, so its result becomes the result of the whole function.
Result<void> register_file_workspace_move_commands(lib::Dispatcher& dispatcher,
                                                   const DepsRef& deps) {
  FamilyRows<MoveCommands> rows(dispatcher, deps);
  QV_TRY(rows.add("file_workspace_move_preview", file_workspace_move_preview));
  QV_TRY(rows.add("file_workspace_move_cancel", file_workspace_move_cancel));
  QV_TRY(rows.add("file_workspace_move_schedule", file_workspace_move_schedule));
  QV_TRY(rows.add("file_workspace_history_preview", file_workspace_history_preview));
  return rows.add("file_workspace_history_schedule", file_workspace_history_schedule);
}

}  // namespace qv::commands
