// The shell's own small commands: ping, db_health, library_root, restart_app.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commands/register.h"
#include "core/library/library_paths.h"
#include "db/db_health.h"
#include "support/unicode.h"

namespace qv::commands {

using lib::CallContext;
using lib::CommandTask;
using lib::ReplyValue;

Result<void> register_shell_commands(lib::Dispatcher& d) {
  QV_TRY(d.add_spawned("ping", [](CallContext ctx) -> CommandTask {
    auto name = QV_CO_TRY(ctx.arg<std::string>("name"));
    co_return ReplyValue("pong, " + name);
  }));

  // Three short statements: they run on the worker itself rather than the blocking pool.
  QV_TRY(d.add_spawned("db_health", [](CallContext ctx) -> CommandTask {
    auto db = QV_CO_TRY(ctx.state<db::Database>("db"));
    co_return ReplyValue(QV_CO_TRY(db::db_health_line(*db)));
  }));

  QV_TRY(d.add_spawned("library_root", [](CallContext ctx) -> CommandTask {
    auto paths = QV_CO_TRY(ctx.state<core::library::LibraryPaths>("paths"));
    co_return ReplyValue(text::to_valid_utf8_lossy(paths->root.native()));
  }));

  QV_TRY(d.add_spawned("restart_app", [](CallContext ctx) -> CommandTask {
    ctx.app().request_restart();
    // The process is on its way out: wait for it without answering.
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return fail(AppError::other("restart did not happen"));
  }));
  return {};
}

}  // namespace qv::commands
