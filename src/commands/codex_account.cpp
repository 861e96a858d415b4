// Codex CLI account and health: health check, login, logout, cancel of a running setup, a
// terminal that resumes a conversation, and the install of the CLI.
#include "providers/codex/codex_account.h"

#include "commands/codex_setup.h"
#include "commands/register.h"
#include "lib/command_rows.h"
#include "providers/cli/cli_health.h"
#include "providers/codex/codex_installer.h"

namespace qv::commands {
namespace {

namespace cc = providers::codex;

// The page sends the id as "sessionId".
struct SessionArgs {
  std::string session_id;
  static constexpr auto json_record =
      json::record({.name = "SessionArgs"}, json::field("sessionId", &SessionArgs::session_id));
};

// Takes the timings alone and leaves the setup slot untouched, so this handler neither claims nor
// cancels a running login or install.
lib::Task<providers::cli::CliHealth> codex_health(CodexCommands deps, lib::CallContext ctx,
                                                  lib::NoArgs) {
  const auto health = co_await cc::codex_health(deps.timings);
  co_return health;
}

// Answers when the login has ended, with the health it yields; progress goes out meanwhile through
// the emitter. deps is taken by value, so the coroutine frame keeps the setup alive across the
// wait.
lib::Task<providers::cli::CliHealth> codex_login(CodexCommands deps, lib::CallContext ctx,
                                                 lib::NoArgs) {
  auto run = cc::codex_login(*deps.setup, codex_event_emitter(ctx), deps.timings);
  auto health = co_await std::move(run);
  if (!health) co_return std::unexpected(std::move(health).error());
  co_return *health;
}

// The logout call is synchronous and therefore runs through ctx.blocking. The lambda may capture
// deps and emit by reference because this frame stays suspended until the work is done.
lib::Task<providers::cli::CliHealth> codex_logout(CodexCommands deps, lib::CallContext ctx,
                                                  lib::NoArgs) {
  const auto emit = codex_event_emitter(ctx);
  auto health_result = co_await ctx.blocking([&] { return cc::codex_logout(*deps.setup, emit); });
  auto health = QV_CO_TRY(std::move(health_result));
  co_return health;
}

// Acts on the same CodexSetup that login, logout and install receive, which is how it reaches a
// setup begun by another call. The answer is null in any case and does not tell whether something
// was running.
lib::Task<std::nullptr_t> cancel_codex_setup(CodexCommands deps, lib::CallContext, lib::NoArgs) {
  cc::cancel_codex_setup(*deps.setup);
  co_return nullptr;
}

// Needs no family dependencies, just the session id. A failed open comes back as the command's
// error; success carries no value.
lib::Task<std::nullptr_t> open_codex_session(lib::CallContext ctx, SessionArgs a) {
  auto done = co_await ctx.blocking([&] { return cc::open_codex_session(a.session_id); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// Like the login, but with the install configuration in place of the timings. Both use one setup
// object, so a cancel reaches either.
lib::Task<providers::cli::CliHealth> codex_install(CodexCommands deps, lib::CallContext ctx,
                                                   lib::NoArgs) {
  auto run = providers::codex::codex_install(*deps.setup, codex_event_emitter(ctx), deps.install);
  auto health = co_await std::move(run);
  if (!health) co_return std::unexpected(std::move(health).error());
  co_return *health;
}

}  // namespace

// Stops at the first name that cannot be added and returns that error, leaving the later names
// unregistered.
Result<void> register_codex_account_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<CodexCommands> d(dispatcher, deps);
  QV_TRY(d.add("codex_health", codex_health));
  QV_TRY(d.add("codex_login", codex_login));
  QV_TRY(d.add("codex_logout", codex_logout));
  QV_TRY(d.add("cancel_codex_setup", cancel_codex_setup));
  QV_TRY(d.add("open_codex_session", open_codex_session));
  QV_TRY(d.add("codex_install", codex_install));
  return {};
}

}  // namespace qv::commands
