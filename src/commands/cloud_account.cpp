// The account commands: the snapshot, restoring the session from the stored refresh token,
// logout, and the starts of the e-mail and WeChat logins.
#include "commands/cloud_account.h"

#include "cloud/auth_client.h"
#include "cloud/logins.h"
#include "commands/register.h"
#include "lib/command_rows.h"

namespace qv::commands {
namespace {

struct EmailLoginArgs {
  std::string email;
  static constexpr auto json_record =
      json::record({.name = "EmailLoginArgs"}, json::field("email", &EmailLoginArgs::email));
};

// Does not suspend: it answers with the session the client holds at this moment and starts no
// refresh.
lib::Task<cloud::AuthSnapshot> cloud_auth_snapshot(CloudCommands deps, lib::CallContext,
                                                   lib::NoArgs) {
  auto auth = deps.auth;
  co_return auth->current_session();
}

// Waits for the refresh permit, refreshes from the stored token, then replies with the resulting
// session.
lib::Task<cloud::AuthSnapshot> cloud_restore_session(CloudCommands deps, lib::CallContext,
                                                     lib::NoArgs) {
  auto auth = deps.auth;
  // The permit must stay a named local. It is held until the coroutine ends, which covers both the
  // refresh and the snapshot read after it; as a discarded temporary it would be given up before
  // the refresh began.
  auto permit = co_await auth->lock_refresh();
  auto refreshed = co_await auth->refresh_stored_session();
  // A failed refresh rejects the call, so the page does not mistake the session held before for a
  // restored one.
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  co_return auth->current_session();
}

lib::Task<cloud::AuthSnapshot> cloud_logout(CloudCommands deps, lib::CallContext, lib::NoArgs) {
  auto auth = deps.auth;
  auto cleared = co_await auth->logout();
  if (!cleared) co_return std::unexpected(std::move(cleared).error());
  // Read after the logout has succeeded, so the reply shows the state it left behind.
  co_return auth->current_session();
}

// The null reply says that the login was started, not that the user is logged in; the page has to
// learn the session by another call.
lib::Task<std::nullptr_t> cloud_start_email_login(CloudCommands deps, lib::CallContext,
                                                  EmailLoginArgs a) {
  auto auth = deps.auth;
  auto started = co_await cloud::start_email_login(*auth, std::move(a.email));
  if (!started) co_return std::unexpected(std::move(started).error());
  co_return nullptr;
}

// Replies with the address the login hands back as a plain string; the session itself is not part
// of the reply.
lib::Task<std::string> cloud_start_wechat_login(CloudCommands deps, lib::CallContext, lib::NoArgs) {
  auto auth = deps.auth;
  auto address = co_await cloud::start_wechat_login(*auth);
  if (!address) co_return std::unexpected(std::move(address).error());
  co_return *address;
}

}  // namespace

Result<void> register_cloud_account_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<CloudCommands> d(dispatcher, deps);
  QV_TRY(d.add("cloud_auth_snapshot", cloud_auth_snapshot));
  QV_TRY(d.add("cloud_restore_session", cloud_restore_session));
  QV_TRY(d.add("cloud_logout", cloud_logout));
  QV_TRY(d.add("cloud_start_email_login", cloud_start_email_login));
  QV_TRY(d.add("cloud_start_wechat_login", cloud_start_wechat_login));
  return {};
}

}  // namespace qv::commands
