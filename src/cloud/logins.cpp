/*
 * Starts the e-mail and WeChat logins. Each makes a fresh state, records it as the pending login
 * and then asks the backend for the mail or the QR address; the callback link must bring the same
 * state back. The e-mail login also keeps a verifier, of which only the hash is sent now and the
 * text itself in the later exchange. The pending login is set before the request and stays after a
 * failed one, until it is replaced, consumed or cleared by logout.
 */
#include "cloud/logins.h"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <map>

#include "cloud/signed_request.h"
#include "support/ids.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::cloud {

namespace {

using boost::asio::awaitable;

// Encodes a whole link as one query value, so its own "?" and "=" are not read as part of the
// outer query: "?state=" becomes "%3Fstate%3D".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char is undefined for isalnum and would index kHex out of range.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // High half first: ":" is 0x3A, so indexes 3 and 10 give "%3A".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim_white_space(*s).empty(); }

// Retry-After as an unsigned decimal ("+" allowed), else the first digit run of the message.
std::optional<std::uint64_t> rate_limit_wait(const std::optional<std::string>& retry_after,
                                             const std::optional<std::string>& message) {
  auto parse = [](std::string_view s) -> std::optional<std::uint64_t> {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be digits: "120" gives 120, while "12s" or a number beyond 64 bits gives
    // nothing.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  if (retry_after) {
    std::string_view v = *retry_after;
    // from_chars does not accept a plus sign, so one is dropped: "+30" gives 30. A header in date
    // form fails to parse and leaves the message to decide.
    if (v.starts_with('+')) v.remove_prefix(1);
    if (!v.starts_with('+') && !v.starts_with('-')) {
      if (auto n = parse(v)) return n;
    }
  }
  if (message) {
    std::string_view m = *message;
    auto start = m.find_first_of("0123456789");
    if (start != std::string_view::npos) {
      auto end = m.find_first_not_of("0123456789", start);
      // For "retry after 42 seconds" this takes "42". When the digits end the message, npos as the
      // count takes the rest.
      return parse(m.substr(start, end == std::string_view::npos ? end : end - start));
    }
  }
  return std::nullopt;
}

// Visible ASCII and tab only.
std::optional<std::string> visible_header(const net::HttpResponse& r, std::string_view name) {
  auto v = r.header(name);
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    // One other byte makes the header count as absent, so the wait is then sought in the message.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  }
  return v;
}

AppError cloud_error(std::string text) { return AppError::cloud(std::move(text)); }

}  // namespace

// The 32-byte digest becomes 43 characters without padding. The encoded length includes the
// closing NUL that sodium_bin2base64 writes, so the array converts to a string directly.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                     sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

awaitable<Result<void>> start_email_login(AuthClient& auth, std::string email) {
  const auto trimmed = std::string(text::trim_white_space(email));
  // The limit counts bytes after trimming, not characters: 320 pass, 321 do not.
  if (trimmed.find('@') == std::string::npos || trimmed.size() > 320) {
    co_return fail(cloud_error("请输入有效邮箱"));
  }
  const auto& config = auth.cloud().config;
  const auto& chosen = config.account_api_url ? config.account_api_url : config.supabase_url;
  // Checked before the pending login is set, so a missing setting does not displace a login
  // already waiting.
  if (blank(chosen)) co_return fail(cloud_error("Supabase URL 未配置"));
  if (blank(config.supabase_publishable_key)) {
    co_return fail(cloud_error("Supabase publishable key 未配置"));
  }
  // Two ULIDs of 26 characters make 52; one alone would fall short of the 43 that PKCE requires.
  const std::string verifier = ids::new_ulid() + ids::new_ulid();
  const std::string state = ids::new_ulid();
  auth.set_pending_login(PendingEmailLogin{state, verifier});

  auto base = QV_CO_TRY(auth_endpoint_base(config));
  const std::string address = base + "/auth/v1/otp";
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) co_return fail(cloud_error("Supabase URL 无效"));
  // The parsed result only views the address string; this copy owns its text and can be changed.
  boost::urls::url target(*parsed);
  // Takes text that is already encoded, so the percent signs from form_encode are not encoded
  // again. The state inside the link is what decide later compares.
  target.set_encoded_query("redirect_to=" +
                           form_encode("quorvelle://auth/callback?state=" + state));

  nlohmann::json body = nlohmann::json::object();
  body["code_challenge"] = pkce_challenge(verifier);
  body["code_challenge_method"] = "s256";
  body["create_user"] = true;
  body["email"] = trimmed;
  auto request = auth.cloud().request("POST", std::string(target.buffer()));
  request.header("apikey", *config.supabase_publishable_key, true).json_body(body.dump());
  auto answer = co_await net::send_http_request(std::move(request));
  if (!answer) co_return fail(cloud_error("发送登录邮件失败: " + answer.error().detail));
  if (answer->status >= 200 && answer->status <= 299) co_return Result<void>{};

  const auto retry_after = visible_header(*answer, "Retry-After");
  const auto message = auth_error_message(text::to_valid_utf8_lossy(answer->body));
  if (answer->status == 429) {
    // The wait comes from the header, else from the message; with no number in either, the general
    // limit text follows.
    if (auto wait = rate_limit_wait(retry_after, message)) {
      co_return fail(
          cloud_error("登录邮件发送过于频繁，请 " + std::to_string(*wait) + " 秒后重试"));
    }
    co_return fail(
        cloud_error("登录邮件发送已触发 Supabase 限流；内置邮件服务最多 2 "
                    "封/小时，请等待额度恢复或配置自定义 SMTP"));
  }
  co_return fail(cloud_error(http_failure_text("发送登录邮件失败", answer->status, message)));
}

awaitable<Result<std::string>> start_wechat_login(AuthClient& auth) {
  const auto& config = auth.cloud().config;
  auto url = routed_cloud_function_url(config, "wechat-login");
  if (!url) co_return fail(cloud_error("Supabase URL 未配置"));
  // The prefix is part of the pending state too, since decide compares the whole string.
  const std::string state = "dt_" + ids::new_ulid();
  auth.set_pending_login(PendingWechatLogin{state});

  // "&" because the function address already carries a query.
  auto request = auth.cloud().request("GET", *url + "&state=" + state);
  request.header("apikey", *config.supabase_publishable_key, true);
  auto answer = co_await net::send_http_request(std::move(request));
  if (!answer) co_return fail(describe_http_error("连接微信登录服务失败", answer.error()));
  if (answer->status >= 200 && answer->status <= 299) {
    auto parsed = json::parse_json(answer->body);
    // Points into the parsed reply and stays null when the reply is not JSON, not an object, or
    // has no string under that key; all of these give the same error.
    const nlohmann::json* qr = nullptr;
    if (parsed && parsed->is_object()) {
      auto it = parsed->find("qrconnect_url");
      if (it != parsed->end() && it->is_string()) qr = &*it;
    }
    if (!qr) co_return fail(cloud_error("解析微信登录响应失败: " + std::string(kUndecodableBody)));
    auto address = qr->get<std::string>();
    if (text::trim_white_space(address).empty())
      co_return fail(cloud_error("微信登录二维码地址无效"));
    co_return address;
  }
  const auto message = function_error_message(text::to_valid_utf8_lossy(answer->body));
  // Status 503 gets its own text, telling a login that is not open from one that failed.
  const char* base = answer->status == 503 ? "微信登录暂未开放" : "微信登录暂时不可用";
  co_return fail(cloud_error(http_failure_text(base, answer->status, message)));
}

}  // namespace qv::cloud
