// The deep-link half of the logins.
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <map>

#include "cloud/logins.h"
#include "cloud/signed_request.h"
#include "support/json_parse.h"
#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::cloud {

namespace {

using boost::asio::awaitable;
using Params = std::map<std::string, std::string>;

struct KindTexts {
  const char* host;
  const char* not_url;
  const char* foreign;
  const char* no_code;
  const char* no_state;
  const char* other_pending;
  const char* expired;
  const char* state_mismatch;
};

constexpr KindTexts kEmailTexts{
    "auth",
    "登录回调 URL 无效",
    "拒绝非 Quorvelle 登录回调",
    "登录链接没有返回授权码；链接可能已过期、被邮件安全扫描器提前访问，或由邮箱内置浏览器截断。"
    "请重新发送并在系统浏览器打开最新链接",
    "登录回调缺少 state",
    "当前进行中的是微信扫码登录；请完成扫码或重新发起邮箱登录",
    "登录请求已过期，请重新发起",
    "登录回调 state 不匹配"};
constexpr KindTexts kWechatTexts{"wechat",
                                 "微信登录回调 URL 无效",
                                 "拒绝非 Quorvelle 微信登录回调",
                                 "微信扫码未完成；请重新发起并完成扫码",
                                 "微信登录回调缺少 state",
                                 "当前进行中的是邮箱登录；请先完成邮件验证或重新发起微信登录",
                                 "微信登录请求已过期，请重新发起",
                                 "微信登录回调 state 不匹配"};

// Form-decoded pairs of `encoded` into `out`: later pairs win among themselves; names already
// in `out` before the call are kept when `keep_existing`. False when the text is not a query.
bool add_form_pairs(std::string_view encoded, Params& out, bool keep_existing) {
  auto query = boost::urls::parse_query(encoded);
  if (!query) return false;
  Params found;
  for (auto p : *query) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = true;
    std::string key = p.key.decode(opts);
    found[key] = p.has_value ? p.value.decode(opts) : std::string();
  }
  for (auto& [k, v] : found) {
    if (keep_existing && out.contains(k)) continue;
    out[k] = std::move(v);
  }
  return true;
}

std::optional<std::string> param(const Params& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

// The failure an error parameter names, if any.
std::optional<std::string> error_parameter_text(const Params& p) {
  auto code = param(p, "error_code");
  if (!code) code = param(p, "error");
  if (!code) return std::nullopt;
  const std::string trimmed(text::trim_white_space(*code));
  std::optional<std::string> description;
  if (auto d = param(p, "error_description")) {
    auto t = text::trim_white_space(*d);
    if (!t.empty()) description = std::string(t);
  }
  if (trimmed == "otp_expired" || trimmed == "flow_state_expired" ||
      trimmed == "flow_state_not_found") {
    return "登录链接已过期或已被使用；请在 Quorvelle 重新发送，并只打开最新一封邮件中的链接";
  }
  if (trimmed == "access_denied") {
    return description ? "登录未完成：" + *description : "登录未完成，请重新发送登录链接";
  }
  return description ? "登录验证失败：" + *description
                     : "登录验证失败（" + trimmed + "），请重新发送登录链接";
}

// What the pending login says about a link with `state`.
struct Decision {
  std::optional<std::string> failure;
  std::optional<std::string> verifier;  // e-mail match
  bool already_signed_in = false;
  AuthSnapshot snapshot;
};

Decision decide(AuthClient& auth, CallbackKind kind, const std::string& state) {
  const KindTexts& t = kind == CallbackKind::kEmail ? kEmailTexts : kWechatTexts;
  return auth.with_pending_login([&](std::optional<PendingLogin>& pending) -> Decision {
    if (!pending) {
      auto snapshot = auth.current_session();
      if (snapshot.logged_in) return {.already_signed_in = true, .snapshot = std::move(snapshot)};
      return {.failure = t.expired};
    }
    const bool email_pending = std::holds_alternative<PendingEmailLogin>(*pending);
    if (email_pending != (kind == CallbackKind::kEmail)) return {.failure = t.other_pending};
    if (email_pending) {
      auto& login = std::get<PendingEmailLogin>(*pending);
      if (login.state != state) return {.failure = t.state_mismatch};
      Decision d{.verifier = login.verifier};
      pending.reset();
      return d;
    }
    if (std::get<PendingWechatLogin>(*pending).state != state) return {.failure = t.state_mismatch};
    pending.reset();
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
  request.header("apikey", *config.supabase_publishable_key, true).json_body(body.dump());
  auto answer = co_await net::send_http_request(std::move(request));
  if (!answer) co_return fail(describe_http_error("连接微信登录服务失败", answer.error()));
  if (answer->status >= 200 && answer->status <= 299) {
    auto parsed = parse_token_response(answer->body);
    if (!parsed) co_return fail(AppError::cloud("解析微信登录响应失败: " + parsed.error()));
    co_return std::move(*parsed);
  }
  const auto message = function_error_message(text::to_valid_utf8_lossy(answer->body));
  co_return fail(AppError::cloud(http_failure_text("微信登录失败", answer->status, message)));
}

// Steps up to the stored session; the snapshot to announce, or the failure.
awaitable<Result<AuthSnapshot>> finish_login(AuthClient& auth, const std::string& url,
                                             CallbackKind kind) {
  const KindTexts& t = kind == CallbackKind::kEmail ? kEmailTexts : kWechatTexts;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return fail(AppError::cloud(t.not_url));
  if (parsed->scheme() != "quorvelle" || parsed->encoded_host() != t.host ||
      parsed->encoded_path() != "/callback") {
    co_return fail(AppError::cloud(t.foreign));
  }
  Params params;
  if (parsed->has_query()) add_form_pairs(parsed->encoded_query(), params, false);
  if (parsed->has_fragment()) add_form_pairs(parsed->encoded_fragment(), params, true);
  if (auto text = error_parameter_text(params)) co_return fail(AppError::cloud(*text));
  auto code = param(params, "code");
  if (!code || code->empty()) co_return fail(AppError::cloud(t.no_code));
  auto state = param(params, "state");
  if (!state || state->empty()) co_return fail(AppError::cloud(t.no_state));

  // Taken before the pending login is consumed: a logout from here on drops this exchange.
  const std::uint64_t epoch = auth.logout_epoch();
  auto decision = decide(auth, kind, *state);
  if (decision.failure) co_return fail(AppError::cloud(*decision.failure));
  if (decision.already_signed_in) co_return decision.snapshot;

  Result<TokenResponse> answer;
  if (kind == CallbackKind::kEmail) {
    nlohmann::json body = nlohmann::json::object();
    body["auth_code"] = *code;
    body["code_verifier"] = *decision.verifier;
    auto r = co_await request_auth_token(auth.cloud(), "pkce", std::move(body));
    if (!r) co_return std::unexpected(r.error().error);
    answer = std::move(*r);
  } else {
    answer = co_await exchange_wechat_code(auth, *code, *state);
    if (!answer) co_return std::unexpected(answer.error());
  }
  auto stored = co_await auth.store_session(*answer, epoch);
  if (!stored) co_return std::unexpected(stored.error());
  co_return auth.current_session();
}

}  // namespace

awaitable<void> run_auth_callback(std::shared_ptr<AuthClient> auth, std::string url,
                                  CallbackKind kind, EventSink emit) {
  if (!auth) {
    emit("cloud://auth-error", nlohmann::json("账号服务尚未初始化").dump());
    co_return;
  }
  auto outcome = co_await finish_login(*auth, url, kind);
  if (outcome) {
    emit("cloud://auth-changed", write_auth_snapshot(*outcome));
  } else {
    emit("cloud://auth-error", serialize_app_error(outcome.error()).dump());
  }
}

}  // namespace qv::cloud
