// Side records of the data folder: writing the records of one folder on demand.
#include "commands/register.h"
#include "core/file_workspace/creative_records.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/runtime.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;
namespace fw = core::file_workspace;

Result<void> register_file_workspace_record_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("file_workspace_save_records", [](CallContext ctx) -> CommandTask {
    const std::string root = QV_CO_TRY(ctx.arg<std::string>("root"));
    auto db = QV_CO_TRY(ctx.state<db::Database>("db"));
    auto workspace = QV_CO_TRY(ctx.state<fw::FileWorkspaceState>("state"));
    const auto records_dir = fw::creative_records_dir(workspace->config_file());
    auto done = co_await run_blocking(
        [&] { return fw::queue_all_creative_records(*db, records_dir, root); });
    const auto summary = QV_CO_TRY(std::move(done));
    ReplyValue out = ReplyValue::object();
    out["total"] = summary.total;
    out["pending"] = summary.pending;
    out["local"] = summary.local;
    co_return out;
  }));
  return {};
}

}  // namespace qv::commands
