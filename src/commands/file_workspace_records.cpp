// Side records of the data folder: writing the records of one folder on demand.
#include "commands/file_workspace_records.h"

#include "commands/register.h"
#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "lib/command_rows.h"

namespace qv::commands {

using lib::CallContext;
namespace fw = core::file_workspace;

namespace {

// Takes a folder from the page and has core queue the creative records for it, replying with
// core's summary; the records folder is derived from the workspace's config file, not sent by the
// page.
struct SaveRecordsArgs {
  std::string root;
  static constexpr auto json_record =
      json::record({.name = "SaveRecordsArgs"}, json::field("root", &SaveRecordsArgs::root));
};

lib::Task<fw::SavedRecordsSummary> file_workspace_save_records(RecordCommands deps, CallContext ctx,
                                                               SaveRecordsArgs a) {
  auto db = deps.db;
  auto workspace = deps.workspace;
  // Worked out before the blocking step and captured by reference; the coroutine frame keeps it,
  // and the db pointer, alive until that step is done.
  const auto records_dir = fw::creative_records_dir(workspace->config_file());
  auto result = co_await ctx.blocking(
      [&] { return fw::queue_all_creative_records(*db, records_dir, a.root); });
  // An error from queueing becomes the command's error.
  co_return QV_CO_TRY(std::move(result));
}

}  // namespace

Result<void> register_file_workspace_record_commands(lib::Dispatcher& dispatcher,
                                                     const DepsRef& deps) {
  return FamilyRows<RecordCommands>(dispatcher, deps)
      .add("file_workspace_save_records", file_workspace_save_records);
}

}  // namespace qv::commands
