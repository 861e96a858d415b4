// The account: the signed-in session (access token and who), the login waiting for its
// callback, and the refresh token, kept only in memory and in the user's Secret Service.
//
// Locks: `session`, `pending_login` and the refresh-token copy each have a reader-writer lock
// held only while copying; the refresh lock (one permit, asynchronous) is held across a whole
// refresh and makes refreshing single-flight; the commit mutex covers "write the store and
// replace the session" together with the logout epoch, so that an exchange still in flight when
// the user logs out can never store its tokens afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>

#include "cloud/cloud_config.h"
#include "cloud/token_endpoint.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"
#include "support/clock.h"
#include "support/json_record.h"

namespace qv::cloud {

using Clock = std::chrono::system_clock;

struct AuthSession {
  std::string access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  Clock::time_point expires_at;
};

struct PendingEmailLogin {
  std::string state;
  std::string verifier;
};
struct PendingWechatLogin {
  std::string state;
};
using PendingLogin = std::variant<PendingEmailLogin, PendingWechatLogin>;

// The account state as the pages see it.
struct AuthSnapshot {
  bool cloud_available = false;
  bool logged_in = false;
  std::optional<std::string> user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> access_expires_at;
  std::optional<std::string> reason;
  static constexpr auto json_record = json::record(
      {.name = "AuthSnapshot"}, json::field("cloud_available", &AuthSnapshot::cloud_available),
      json::field("logged_in", &AuthSnapshot::logged_in),
      json::field("user_id", &AuthSnapshot::user_id), json::field("email", &AuthSnapshot::email),
      json::field("display_name", &AuthSnapshot::display_name),
      json::field("avatar_url", &AuthSnapshot::avatar_url),
      json::field("access_expires_at", &AuthSnapshot::access_expires_at),
      json::field("reason", &AuthSnapshot::reason));
};

// Compact JSON of the snapshot: its eight keys in order, absent values as null.
std::string write_auth_snapshot(const AuthSnapshot& snapshot);

// Where the refresh token lives between runs. The real one is the Secret Service entry
// (service "com.quorvelle.desktop", username "supabase-refresh-token"); calls block.
class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  // Nothing when no entry exists; failures "打开系统凭据库失败: …" / "读取系统凭据失败: …".
  virtual Result<std::optional<std::string>> read() = 0;
  // Failures "打开系统凭据库失败: …" / "写入系统凭据失败: …".
  virtual Result<void> write(const std::string& token) = 0;
  // No entry is success; failures "打开系统凭据库失败: …" / "清除系统凭据失败: …".
  virtual Result<void> remove() = 0;
};

std::shared_ptr<RefreshTokenStore> secret_service_token_store();

// The session's expiry from a token answer: the access token's `exp` claim, else the answer's
// `expires_at`, else now + max(expires_in, 60 s).
Clock::time_point session_expiry(const TokenResponse& answer, Clock::time_point now);

class AuthClient {
 public:
  // `clock` (outliving the client) dates the sessions it keeps.
  explicit AuthClient(CloudClient cloud,
                      std::shared_ptr<RefreshTokenStore> store = secret_service_token_store(),
                      const qv::Clock& clock = real_clock());

  const CloudClient& cloud() const { return cloud_; }

  // The access token whatever its expiry; Cloud "请先登录 Quorvelle 账号" without a session.
  Result<std::string> session_access_token() const;
  // The access token only while now + 60 s is strictly before its expiry.
  std::optional<std::string> cached_access_token() const;
  std::optional<AuthSession> session() const;
  AuthSnapshot current_session() const;

  // Makes `answer` the session: the refresh token is written to the store (on the blocking
  // pool), then the copy and the session are replaced. `epoch` is `logout_epoch()` taken before
  // the exchange began; after a logout since then nothing is stored and the call fails with
  // "请先登录 Quorvelle 账号". A store failure changes nothing.
  boost::asio::awaitable<Result<void>> store_session(const TokenResponse& answer,
                                                     std::uint64_t epoch);
  // Redeems the refresh token (copy, else the store). True: a new session; false: nothing to
  // redeem, the session is now absent. The caller holds the refresh lock.
  boost::asio::awaitable<Result<bool>> refresh_stored_session();
  // Forgets session, copy and stored entry; store failures are ignored.
  boost::asio::awaitable<void> clear_stored_credentials();
  // Forgets session, pending login, copy, then the stored entry (whose failure is returned; the
  // memory stays cleared). Exchanges in flight are dropped when they finish.
  boost::asio::awaitable<Result<void>> logout();

  // Waits for the one refresh permit.
  boost::asio::awaitable<AsyncSemaphore::Permit> lock_refresh();

  // The pending login, under its own lock.
  void set_pending_login(std::optional<PendingLogin> login);
  template <class F>
  auto with_pending_login(F f) {
    std::unique_lock lock(pending_mu_);
    return f(pending_);
  }

  std::uint64_t logout_epoch() const;

 private:
  CloudClient cloud_;
  std::shared_ptr<RefreshTokenStore> store_;
  const qv::Clock* clock_;
  mutable std::shared_mutex session_mu_;
  std::optional<AuthSession> session_;
  mutable std::shared_mutex pending_mu_;
  std::optional<PendingLogin> pending_;
  std::shared_ptr<AsyncSemaphore> refresh_lock_ = AsyncSemaphore::create(1);
  mutable std::shared_mutex copy_mu_;
  std::optional<std::string> refresh_token_copy_;
  mutable std::mutex commit_mu_;
  std::uint64_t epoch_ = 0;
};

}  // namespace qv::cloud
