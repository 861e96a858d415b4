// The shell's own small commands: ping, db_health, library_root, restart_app.
#include "commands/shell_commands.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/command_args.h"
#include "commands/register.h"
#include "core/assets/library_paths.h"
#include "db/db_health.h"
#include "lib/command_rows.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;

namespace {

lib::Task<std::string> ping(CallContext, NameArgs a) { co_return "pong, " + a.name; }

// Three short statements: they run on the worker itself rather than the blocking pool.
lib::Task<std::string> db_health(ShellCommands deps, CallContext, lib::NoArgs) {
  co_return QV_CO_TRY(db::db_health_line(*deps.db));
}

lib::Task<std::string> library_root(ShellCommands deps, CallContext, lib::NoArgs) {
  co_return text::to_valid_utf8_lossy(deps.paths->root.native());
}

lib::Task<std::nullptr_t> restart_app(CallContext ctx, lib::NoArgs) {
  ctx.app().request_restart();
  // The process is on its way out: wait for it without answering.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return fail(AppError::other("restart did not happen"));
}

}  // namespace

Result<void> register_shell_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<ShellCommands> d(dispatcher, deps);
  QV_TRY(d.add("ping", ping));
  QV_TRY(d.add("db_health", db_health));
  QV_TRY(d.add("library_root", library_root));
  QV_TRY(d.add("restart_app", restart_app));
  return {};
}

}  // namespace qv::commands
