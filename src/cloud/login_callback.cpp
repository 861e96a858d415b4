// The deep-link half of the logins.
#include "cloud/callback_link.h"
#include "cloud/logins.h"
#include "cloud/signed_request.h"
#include "core/events.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::cloud {

namespace {

using boost::asio::awaitable;

// What the pending login says about a link with `state`.
struct Decision {
  // When set, the sign-in ends with this text and the other fields are not read.
  std::optional<std::string> failure{};
  std::optional<std::string> verifier{};  // e-mail match
  // No login was pending but a session exists, as when a link is opened again after it worked; the
  // snapshot is announced without a second exchange.
  bool already_signed_in = false;
  AuthSnapshot snapshot{};
};

// Checks and consumes the pending login in one step under its lock, so of two callbacks carrying
// the same link only one goes on to the exchange. A link that fails a check leaves the login
// pending, and the right link can still finish it.
Decision decide(AuthClient& auth, CallbackKind kind, const std::string& state) {
  const CallbackTexts& t = callback_texts(kind);
  return auth.with_pending_login([&](std::optional<PendingLogin>& pending) -> Decision {
    if (!pending) {
      // Takes the session lock inside the pending lock; code that nests the two must keep this
      // order.
      auto snapshot = auth.current_session();
      if (snapshot.logged_in) return {.already_signed_in = true, .snapshot = std::move(snapshot)};
      return {.failure = t.expired};
    }
    const bool email_pending = std::holds_alternative<PendingEmailLogin>(*pending);
    // Settles the kind before the std::get calls below, which throw on the wrong alternative. A
    // WeChat link during an e-mail login compares true with false and is refused.
    if (email_pending != (kind == CallbackKind::kEmail)) return {.failure = t.other_pending};
    if (email_pending) {
      auto& login = std::get<PendingEmailLogin>(*pending);
      if (login.state != state) return {.failure = t.state_mismatch};
      // The verifier is copied before the reset, which destroys the login that the reference
      // points into.
      Decision d{.verifier = login.verifier};
      pending.reset();
      return d;
    }
    if (std::get<PendingWechatLogin>(*pending).state != state) return {.failure = t.state_mismatch};
    pending.reset();
    // An empty decision means go on; a WeChat exchange needs no verifier.
    return {};
  });
}

awaitable<Result<TokenResponse>> exchange_wechat_code(AuthClient& auth, const std::string& code,
                                                      const std::string& state) {
  const auto& config = auth.cloud().config;
  auto url = routed_cloud_function_url(config, "wechat-login");
  if (!url) co_return fail(AppError::cloud("Supabase URL 未配置"));
  auto request = auth.cloud().request("POST", *url);
  nlohmann::json body = nlohmann::json::object();
  body["code"] = code;
  body["state"] = state;
  // The key is present here, since routed_cloud_function_url yields an address only for a ready
  // configuration.
  request.header("apikey", *config.supabase_publishable_key, true).json_body(body.dump());
  auto answer = co_await net::send_http_request(std::move(request));
  if (!answer) co_return fail(describe_http_error("连接微信登录服务失败", answer.error()));
  if (answer->status >= 200 && answer->status <= 299) {
    auto parsed = parse_token_response(answer->body);
    if (!parsed) co_return fail(AppError::cloud("解析微信登录响应失败: " + parsed.error()));
    co_return std::move(*parsed);
  }
  // An error body may hold invalid UTF-8, so it is repaired before the message is looked up.
  const auto message = function_error_message(text::to_valid_utf8_lossy(answer->body));
  co_return fail(AppError::cloud(http_failure_text("微信登录失败", answer->status, message)));
}

// Steps up to the stored session; the snapshot to announce, or the failure.
awaitable<Result<AuthSnapshot>> finish_login(AuthClient& auth, const std::string& url,
                                             CallbackKind kind) {
  // A malformed link or one carrying an error parameter ends here, before the pending login is
  // looked at.
  auto link = read_callback_link(url, kind);
  if (!link) co_return fail(std::move(link).error());
  // Taken before the pending login is consumed: a logout from here on drops this exchange.
  const std::uint64_t epoch = auth.logout_epoch();
  auto decision = decide(auth, kind, link->state);
  if (decision.failure) co_return fail(AppError::cloud(*decision.failure));
  if (decision.already_signed_in) co_return decision.snapshot;

  Result<TokenResponse> answer;
  if (kind == CallbackKind::kEmail) {
    nlohmann::json body = nlohmann::json::object();
    body["auth_code"] = link->code;
    // Present for each accepted e-mail link: decide sets it whenever it consumes an e-mail login.
    body["code_verifier"] = *decision.verifier;
    auto r = co_await request_auth_token(auth.cloud(), "pkce", std::move(body));
    if (!r) co_return std::unexpected(r.error().error);
    answer = std::move(*r);
  } else {
    answer = co_await exchange_wechat_code(auth, link->code, link->state);
    if (!answer) co_return std::unexpected(answer.error());
  }
  // The epoch from before the exchange goes along, so tokens that arrive after a logout are
  // refused and the callback reports a failure.
  auto stored = co_await auth.store_session(*answer, epoch);
  if (!stored) co_return std::unexpected(stored.error());
  co_return auth.current_session();
}

}  // namespace

// Holds the client and the URL by value in its own frame, because finish_login uses references to
// them across its awaits. Each path emits one event: the new snapshot, or an error.
awaitable<void> run_auth_callback(std::shared_ptr<AuthClient> auth, std::string url,
                                  CallbackKind kind, EventSink emit) {
  if (!auth) {
    emit(core::events::kCloudAuthError, nlohmann::json("账号服务尚未初始化").dump());
    co_return;
  }
  auto outcome = co_await finish_login(*auth, url, kind);
  if (outcome) {
    emit(core::events::kCloudAuthChanged, write_auth_snapshot(*outcome));
  } else {
    emit(core::events::kCloudAuthError, serialize_app_error(outcome.error()).dump());
  }
}

}  // namespace qv::cloud
