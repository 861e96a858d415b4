// Creative threads: create under a stable id, archive, restore.
#include "commands/canvas_common.h"
#include "commands/register.h"
#include "core/canvas/thread_commands.h"

namespace qv::commands {

using lib::CallContext;
using namespace canvas_detail;
namespace canvas = core::canvas;

namespace {

struct ThreadIdArgs {
  std::string thread_id;
  static constexpr auto json_record =
      json::record({.name = "ThreadIdArgs"}, json::field("threadId", &ThreadIdArgs::thread_id));
};

// The new thread's fields sit one level down, in the value member of ValueArgs, while the two
// lambdas below read thread_id directly. The time comes in as an argument, so the caller decides
// which clock is used.
constexpr auto thread_create = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::create_creative_thread(db, a.value, now);
};

constexpr auto thread_archive = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::archive_creative_thread(db, a.thread_id, now);
};

constexpr auto thread_restore = [](db::Database& db, const auto& a, std::int64_t now) {
  return canvas::restore_creative_thread(db, a.thread_id, now);
};

}  // namespace

Result<void> register_creative_thread_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  CanvasRows d(dispatcher, deps);
  // The type in angle brackets is the record the handler receives. The handlers are generic
  // lambdas, so a record without the member they read, value here and thread_id below, is caught
  // only when the row is compiled.
  QV_TRY(add_canvas_command<ValueArgs<canvas::NewCreativeThread>>(d, "project_thread_create",
                                                                  thread_create));
  QV_TRY(add_canvas_command<ThreadIdArgs>(d, "project_thread_archive", thread_archive));
  QV_TRY(add_canvas_command<ThreadIdArgs>(d, "project_thread_restore", thread_restore));
  return {};
}

}  // namespace qv::commands
