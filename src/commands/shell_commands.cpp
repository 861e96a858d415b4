// The shell's own small commands: ping, db_health, library_root, restart_app.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/command_args.h"
#include "commands/register.h"
#include "core/assets/library_paths.h"
#include "db/db_health.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;

namespace {

CommandTask ping(CallContext ctx) {
  auto a = QV_CO_TRY(ctx.args<NameArgs>());
  co_return lib::reply("pong, " + a.name);
}

// Three short statements: they run on the worker itself rather than the blocking pool.
CommandTask db_health(CallContext ctx) {
  auto db = QV_CO_TRY(ctx.state<db::Database>("db"));
  co_return lib::reply(QV_CO_TRY(db::db_health_line(*db)));
}

CommandTask library_root(CallContext ctx) {
  auto paths = QV_CO_TRY(ctx.state<core::library::LibraryPaths>("paths"));
  co_return lib::reply(text::to_valid_utf8_lossy(paths->root.native()));
}

CommandTask restart_app(CallContext ctx) {
  ctx.app().request_restart();
  // The process is on its way out: wait for it without answering.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return fail(AppError::other("restart did not happen"));
}

}  // namespace

Result<void> register_shell_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("ping", ping));
  QV_TRY(d.add_spawned("db_health", db_health));
  QV_TRY(d.add_spawned("library_root", library_root));
  QV_TRY(d.add_spawned("restart_app", restart_app));
  return {};
}

}  // namespace qv::commands
