// Creative threads: create under a stable id, archive, restore.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/thread_commands.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

struct ThreadIdArgs {
  std::string thread_id;
  static constexpr auto json_record =
      json::record({.name = "ThreadIdArgs"}, json::field("threadId", &ThreadIdArgs::thread_id));
};

CommandTask thread_create(CallContext ctx) {
  return run_canvas_command<ValueArgs<canvas::NewCreativeThread>>(
      std::move(ctx), [](db::Database& db, const auto& a, std::int64_t now) {
        return canvas::create_creative_thread(db, a.value, now);
      });
}

CommandTask thread_archive(CallContext ctx) {
  return run_canvas_command<ThreadIdArgs>(
      std::move(ctx), [](db::Database& db, const auto& a, std::int64_t now) {
        return canvas::archive_creative_thread(db, a.thread_id, now);
      });
}

CommandTask thread_restore(CallContext ctx) {
  return run_canvas_command<ThreadIdArgs>(
      std::move(ctx), [](db::Database& db, const auto& a, std::int64_t now) {
        return canvas::restore_creative_thread(db, a.thread_id, now);
      });
}

}  // namespace

Result<void> register_creative_thread_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("project_thread_create", thread_create));
  QV_TRY(d.add_spawned("project_thread_archive", thread_archive));
  QV_TRY(d.add_spawned("project_thread_restore", thread_restore));
  return {};
}

}  // namespace qv::commands
