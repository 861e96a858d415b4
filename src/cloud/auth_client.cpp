/*
 * Keeps the session in memory and its refresh token in the credential store, and renews the first
 * from the second. A token answer becomes the session in store_session, which under the commit
 * mutex writes the store, then the copy, then the session. refresh_stored_session notes the logout
 * epoch, redeems the copied or stored token and passes the answer there; logout raises the epoch,
 * so an answer requested earlier is refused. Readers take the session lock in shared mode and
 * return copies.
 */
#include "cloud/auth_client.h"

#include <limits>
#include <vector>

#include "platform/credential_store.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/runtime.h"
#include "support/time.h"

namespace qv::cloud {

namespace {

constexpr char kNotSignedIn[] = "请先登录 Quorvelle 账号";

// Opens the credential entry anew for each read and write, so no handle is held between calls; a
// failed open returns before the entry is touched. The calls block, which is why AuthClient makes
// them inside run_blocking.
class SecretServiceTokenStore final : public RefreshTokenStore {
 public:
  Result<std::optional<std::string>> read() override {
    return QV_TRY(platform::open_credential_entry()).read();
  }
  Result<void> write(const std::string& token) override {
    return QV_TRY(platform::open_credential_entry()).write(token);
  }
  Result<void> remove() override { return platform::clear_credential_entry(); }
};

// Unix seconds as an instant when the nanosecond clock can hold it.
std::optional<Clock::time_point> instant_of(std::int64_t seconds) {
  // With 64-bit nanosecond ticks this is 9,223,372,036 seconds, in the year 2262; converting a
  // larger count would overflow the signed tick count.
  constexpr std::int64_t kLimit = std::numeric_limits<Clock::rep>::max() / 1'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return Clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace

std::shared_ptr<RefreshTokenStore> secret_service_token_store() {
  return std::make_shared<SecretServiceTokenStore>();
}

std::string write_auth_snapshot(const AuthSnapshot& snapshot) {
  return json::write_json_text(snapshot).value_or("null");
}

Clock::time_point session_expiry(const TokenResponse& answer, Clock::time_point now) {
  if (auto claim = jwt_exp_claim(answer.access_token)) {
    // A claim beyond the clock's range falls through to the next source instead of failing the
    // login.
    if (auto exp = instant_of(*claim)) return *exp;
  }
  if (answer.expires_at) {
    if (auto at = instant_of(*answer.expires_at)) return *at;
  }
  // An expires_in of 0 or less becomes 60, and cached_access_token, which wants more than 60 s
  // left, then already treats the token as due for refresh.
  const std::int64_t lifetime = std::max<std::int64_t>(answer.expires_in, 60);
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // A lifetime beyond the clock's range is capped at its end.
  if (lifetime >= room.count()) return Clock::time_point::max();
  return now + std::chrono::seconds(lifetime);
}

AuthClient::AuthClient(CloudClient cloud, std::shared_ptr<RefreshTokenStore> store,
                       const qv::Clock& clock)
    : cloud_(std::move(cloud)), store_(std::move(store)), clock_(&clock) {}

Result<std::string> AuthClient::session_access_token() const {
  std::shared_lock lock(session_mu_);
  if (!session_) return fail(AppError::cloud(kNotSignedIn));
  return session_->access_token;
}

std::optional<std::string> AuthClient::cached_access_token() const {
  const auto now = clock_->now();
  std::shared_lock lock(session_mu_);
  // The comparison is strict: at 12:00:00 a token expiring at 12:01:00 is withheld, one expiring
  // at 12:01:01 is returned.
  if (!session_ || !(now + std::chrono::seconds(60) < session_->expires_at)) return std::nullopt;
  return session_->access_token;
}

std::optional<AuthSession> AuthClient::session() const {
  std::shared_lock lock(session_mu_);
  return session_;
}

AuthSnapshot AuthClient::current_session() const {
  AuthSnapshot s;
  s.cloud_available = cloud_config_ready(cloud_.config);
  // Works on a copy, so the session lock is already released while the fields are filled and the
  // time is formatted.
  auto current = session();
  s.logged_in = current.has_value();
  if (current) {
    s.user_id = current->user_id;
    s.email = current->email;
    s.display_name = current->display_name;
    s.avatar_url = current->avatar_url;
    s.access_expires_at = timeutil::format_rfc3339_utc(current->expires_at);
  } else {
    s.reason = s.cloud_available ? "未登录 Quorvelle 账号" : "当前版本未配置 Quorvelle Cloud";
  }
  return s;
}

std::uint64_t AuthClient::logout_epoch() const {
  // The epoch shares the commit mutex, so this waits for a commit in progress and its store write.
  std::lock_guard lock(commit_mu_);
  return epoch_;
}

boost::asio::awaitable<Result<void>> AuthClient::store_session(const TokenResponse& answer,
                                                               std::uint64_t epoch) {
  AuthSession next;
  next.access_token = answer.access_token;
  next.expires_at = session_expiry(answer, clock_->now());
  // Without a user in the answer these fields stay absent; nothing is carried over from the
  // session being replaced.
  if (answer.user) {
    next.user_id = answer.user->id;
    next.email = answer.user->email;
    if (answer.user->user_metadata) {
      next.display_name = answer.user->user_metadata->nickname;
      next.avatar_url = answer.user->user_metadata->avatar_url;
    }
  }
  co_return co_await run_blocking([&]() -> Result<void> {
    std::lock_guard commit(commit_mu_);
    // Compared under the mutex that logout takes to raise the epoch: with epoch 4 noted and a
    // logout since, 4 != 5 and nothing is written. A logout arriving later waits for this commit
    // and then clears what it stored.
    if (epoch != epoch_) return fail(AppError::cloud(kNotSignedIn));
    QV_TRY(store_->write(answer.refresh_token));
    {
      std::unique_lock lock(copy_mu_);
      refresh_token_copy_ = answer.refresh_token;
    }
    std::unique_lock lock(session_mu_);
    session_ = std::move(next);
    return {};
  });
}

boost::asio::awaitable<Result<bool>> AuthClient::refresh_stored_session() {
  // Taken before the token is read, so a logout at any point from here on makes store_session
  // refuse the answer.
  const std::uint64_t epoch = logout_epoch();
  std::optional<std::string> token;
  {
    std::shared_lock lock(copy_mu_);
    token = refresh_token_copy_;
  }
  if (!token) {
    auto stored = co_await run_blocking([this] { return store_->read(); });
    if (!stored) co_return std::unexpected(stored.error());
    // A missing entry drops the session, whereas a failed read above leaves it as it was.
    if (!*stored) {
      std::unique_lock lock(session_mu_);
      session_.reset();
      co_return false;
    }
    token = std::move(**stored);
  }
  nlohmann::json body = nlohmann::json::object();
  body["refresh_token"] = *token;
  auto answer = co_await request_auth_token(cloud_, "refresh_token", std::move(body));
  if (!answer) {
    // Only an answer marked rejected forgets the token; after other failures the copy and the
    // entry stay for a later attempt.
    if (answer.error().rejected) co_await clear_stored_credentials();
    co_return std::unexpected(answer.error().error);
  }
  auto stored = co_await store_session(*answer, epoch);
  if (!stored) co_return std::unexpected(stored.error());
  co_return true;
}

// Unlike logout, leaves the pending login and the epoch alone, so a sign-in under way is not
// refused.
boost::asio::awaitable<void> AuthClient::clear_stored_credentials() {
  {
    std::unique_lock lock(session_mu_);
    session_.reset();
  }
  {
    std::unique_lock lock(copy_mu_);
    refresh_token_copy_.reset();
  }
  (void)co_await run_blocking([this] { return store_->remove(); });
}

boost::asio::awaitable<Result<void>> AuthClient::logout() {
  co_return co_await run_blocking([this]() -> Result<void> {
    {
      std::lock_guard commit(commit_mu_);
      ++epoch_;
      {
        std::unique_lock lock(session_mu_);
        session_.reset();
      }
      {
        // Session, pending and copy locks are taken one after another, not nested: decide reads
        // the session while holding the pending lock, so the reverse nesting here could deadlock.
        std::unique_lock lock(pending_mu_);
        pending_.reset();
      }
      std::unique_lock lock(copy_mu_);
      refresh_token_copy_.reset();
    }
    return store_->remove();
  });
}

boost::asio::awaitable<AsyncSemaphore::Permit> AuthClient::lock_refresh() {
  co_return co_await refresh_lock_->acquire();
}

void AuthClient::set_pending_login(std::optional<PendingLogin> login) {
  // Replaces a login still waiting, whatever its kind; a link from the earlier one then fails
  // decide's kind or state check.
  std::unique_lock lock(pending_mu_);
  pending_ = std::move(login);
}

}  // namespace qv::cloud
