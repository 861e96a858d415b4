// Dreamina CLI install, login, logout and health.
#include <boost/asio/this_coro.hpp>

#include "commands/dreamina_setup.h"
#include "commands/register.h"
#include "lib/command_rows.h"

namespace qv::commands {
namespace {

namespace jm = providers::dreamina;

struct HealthArgs {
  // An absent force counts as false in dreamina_health.
  std::optional<bool> force;
  static constexpr auto json_record =
      json::record({.name = "HealthArgs"}, json::field("force", &HealthArgs::force));
};

struct CheckLoginArgs {
  // The code of a headless login; dreamina_check_login hands it on to ask about that same login.
  std::string device_code;
  static constexpr auto json_record = json::record(
      {.name = "CheckLoginArgs"}, json::field("deviceCode", &CheckLoginArgs::device_code));
};

// Has no failure path of its own: the provider returns a plain CliHealth, not a Result, so a CLI
// in poor state is described in the reply.
lib::Task<providers::cli::CliHealth> dreamina_health(DreaminaCommands deps, lib::CallContext ctx,
                                                     HealthArgs a) {
  auto health = co_await jm::dreamina_health(*deps.health, a.force.value_or(false), deps.limits);
  co_return health;
}

lib::Task<providers::cli::CliHealth> dreamina_install(DreaminaCommands deps, lib::CallContext ctx,
                                                      lib::NoArgs) {
  // The emitter is made from the call's context, so events sent during the install reach the page
  // before the final health is returned.
  const auto emit = dreamina_event_emitter(ctx);
  const auto config = deps.install;
  // Runs on the setup state in deps.setup, the object cancel_dreamina_setup acts on. That shared
  // state is how a second command can stop an install that is still being awaited here.
  auto health = co_await jm::dreamina_install(*deps.setup, emit, config);
  if (!health) co_return std::unexpected(std::move(health).error());
  co_return *health;
}

// Signals the setup state and replies at once, without waiting for a running install to wind down.
lib::Task<std::nullptr_t> cancel_dreamina_setup(DreaminaCommands deps, lib::CallContext,
                                                lib::NoArgs) {
  jm::cancel_dreamina_setup(*deps.setup);
  co_return nullptr;
}

lib::Task<std::nullptr_t> dreamina_login(lib::CallContext ctx, lib::NoArgs) {
  // The provider needs an executor to run its work on, and gets the one this coroutine runs on.
  // Its call is not awaited, so the reply follows as soon as it returns, and later news travels
  // through the event emitter.
  const auto ex = co_await boost::asio::this_coro::executor;
  QV_CO_TRY(jm::dreamina_login(ex, dreamina_event_emitter(ctx)));
  co_return nullptr;
}

// Needs none of the family's dependencies, only the pool, as the provider's call may block.
lib::Task<std::nullptr_t> open_dreamina_login(lib::CallContext ctx, lib::NoArgs) {
  auto done = co_await ctx.blocking([] { return jm::open_dreamina_login(); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

// First half of the login by device code: the reply describes the login, and the page then calls
// dreamina_check_login with the code.
lib::Task<jm::DreaminaDeviceLogin> dreamina_login_headless(DreaminaCommands deps,
                                                           lib::CallContext ctx, lib::NoArgs) {
  auto login = co_await jm::dreamina_login_headless(deps.limits);
  if (!login) co_return std::unexpected(std::move(login).error());
  co_return *login;
}

lib::Task<providers::cli::CliHealth> dreamina_check_login(DreaminaCommands deps,
                                                          lib::CallContext ctx, CheckLoginArgs a) {
  // Takes the same health state that dreamina_health reads, along with the limits, and answers
  // with the health found after the check.
  auto health = co_await jm::dreamina_check_login(a.device_code, *deps.health, deps.limits);
  if (!health) co_return std::unexpected(std::move(health).error());
  co_return *health;
}

lib::Task<std::nullptr_t> dreamina_logout(DreaminaCommands deps, lib::CallContext ctx,
                                          lib::NoArgs) {
  // The health state goes along here too, so logout works on the same object as the health and
  // login checks.
  auto done = co_await jm::dreamina_logout(*deps.health, deps.limits);
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return nullptr;
}

}  // namespace

// The rows accept handlers with and without a leading DreaminaCommands: dreamina_login and
// open_dreamina_login start with the call context, and the others receive the dependencies first.
Result<void> register_dreamina_setup_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<DreaminaCommands> d(dispatcher, deps);
  QV_TRY(d.add("dreamina_health", dreamina_health));
  QV_TRY(d.add("dreamina_install", dreamina_install));
  QV_TRY(d.add("cancel_dreamina_setup", cancel_dreamina_setup));
  QV_TRY(d.add("dreamina_login", dreamina_login));
  QV_TRY(d.add("open_dreamina_login", open_dreamina_login));
  QV_TRY(d.add("dreamina_login_headless", dreamina_login_headless));
  QV_TRY(d.add("dreamina_check_login", dreamina_check_login));
  QV_TRY(d.add("dreamina_logout", dreamina_logout));
  return {};
}

}  // namespace qv::commands
