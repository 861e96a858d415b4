/*
 * Exchanges a login code or a refresh token for a session and words what went wrong. Local and
 * transport failures are reported as not rejected; an error status goes through `failure_text`,
 * which weighs the grant and status first, then the error code, then the server's message. The
 * `rejected` flag is then derived from the chosen text.
 */
#include "cloud/token_endpoint.h"

#include "support/json_parse.h"
#include "support/json_read.h"
#include "support/unicode.h"

namespace qv::cloud {

namespace {

std::optional<std::string> error_code_of(std::string_view body) {
  auto parsed = json::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // Values that are not strings are passed over: {"code":400,"error":"otp_expired"} gives
  // "otp_expired". A blank string, however, ends the search with no code.
  for (const char* k : {"error_code", "code", "error"}) {
    auto it = parsed->find(k);
    if (it == parsed->end() || !it->is_string()) continue;
    auto t = text::trim_white_space(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

std::string failure_text(std::string_view grant, long status, std::string_view body) {
  const std::optional<std::string> code = error_code_of(body);
  // For a refresh these four statuses decide alone, whatever the body says. A 429 or 500 is not
  // among them, so a passing server problem does not count as a rejected token.
  const bool rejected = grant == "refresh_token" &&
                        (status == 400 || status == 401 || status == 403 || status == 422);
  if (rejected) return "登录已失效，请重新登录";
  // An absent code compares unequal to each literal, so it falls through to the message and then
  // to the bare status.
  if (code == "otp_expired" || code == "flow_state_expired" || code == "flow_state_not_found") {
    return "登录链接已过期或已被使用，请重新发送登录链接";
  }
  if (code == "bad_code_verifier") {
    return "登录链接与本次登录请求不匹配；请重新发送并只打开最新一封邮件中的链接";
  }
  if (auto message = auth_error_message(body)) return "登录验证失败：" + *message;
  return "登录验证失败（HTTP " + net::status_with_reason(status) + "）";
}

}  // namespace

std::string http_failure_text(std::string_view base, long status,
                              const std::optional<std::string>& message) {
  std::string out = std::string(base) + "（HTTP " + net::status_with_reason(status);
  if (message) out += "：" + *message;
  return out + "）";
}

boost::asio::awaitable<std::expected<TokenResponse, TokenFailure>> request_auth_token(
    const CloudClient& cloud, std::string grant, nlohmann::json body) {
  // `rejected` stays false here because these failures, such as a lost connection, say nothing
  // about the refresh token's validity.
  auto fail_with = [](std::string text) {
    return std::unexpected(TokenFailure{AppError::cloud(std::move(text)), false});
  };
  auto base = auth_endpoint_base(cloud.config);
  if (!base) co_return std::unexpected(TokenFailure{base.error(), false});
  if (!cloud.config.supabase_publishable_key)
    co_return fail_with("Supabase publishable key 未配置");
  auto request = cloud.request("POST", *base + "/auth/v1/token?grant_type=" + grant);
  request.header("apikey", *cloud.config.supabase_publishable_key, true).json_body(body.dump());
  auto answer = co_await net::send_http_request(std::move(request));
  if (!answer) co_return fail_with("连接登录服务失败: " + answer.error().detail);
  if (answer->status >= 200 && answer->status <= 299) {
    auto parsed = parse_token_response(answer->body);
    if (!parsed) co_return fail_with("解析登录响应失败: " + parsed.error());
    co_return std::move(*parsed);
  }
  // Stray bytes are replaced first, so a partly garbled error body can still be searched for its
  // code and message.
  const std::string text = text::to_valid_utf8_lossy(answer->body);
  const std::string message = failure_text(grant, answer->status, text);
  // The text is the signal: this literal and the one in `failure_text` must change together, or a
  // refused refresh token would no longer be flagged.
  const bool rejected = message == "登录已失效，请重新登录";
  co_return std::unexpected(TokenFailure{AppError::cloud(message), rejected});
}

}  // namespace qv::cloud
