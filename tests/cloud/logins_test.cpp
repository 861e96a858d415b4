/*
 * Runs both sign-in flows, e-mail link and WeChat code, from the start call to the event the
 * callback sends. A start leaves a pending login on the AuthClient and sends a state out; the
 * callback must bring that same state back before the code is exchanged and the session stored. A
 * test therefore starts a login, or sets a pending one, before a callback can get as far as the
 * exchange. The tests learn the state from the requests the fake backend recorded.
 */
#include "cloud/logins.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <mutex>

#include "cloud_fixture.h"
#include "common/error_text.h"
#include "support/ids.h"
#include "support/json_parse.h"

namespace qv::cloud {
namespace {

using test::error_text;

class LoginTest : public CloudTest {
 protected:
  // The payload is JSON text: the account snapshot after a sign-in, or a plain JSON string after a
  // failure.
  struct Emitted {
    std::string event;
    std::string payload;
  };

  // Runs the callback for `link` and gives the one event it sent.
  Emitted callback(const std::string& link, CallbackKind kind = CallbackKind::kEmail) {
    std::vector<Emitted> seen;
    std::mutex mu;
    await_result(
        run_auth_callback(auth_, link, kind, [&](std::string_view e, const std::string& p) {
          // The handler can run on a thread of the runtime while the test thread waits, hence the
          // lock. The event name arrives as a view, so its text is copied before the handler
          // returns.
          std::lock_guard lock(mu);
          seen.push_back({std::string(e), p});
        }));
    EXPECT_EQ(seen.size(), 1u);
    // Calling front() on an empty vector is undefined, so a missing event comes back as an empty
    // Emitted once the size check has recorded the failure.
    return seen.empty() ? Emitted{} : seen.front();
  }

  // Starts an e-mail login and gives the state that went out in the link.
  std::string start_email() {
    // The spaces around the address are deliberate: EmailLoginEndToEnd expects it to go out
    // trimmed.
    auto r = await_result(start_email_login(*auth_, "  someone@example.com "));
    EXPECT_TRUE(r) << error_text(r);
    auto sent = fake_->requests_to("/auth/v1/otp").back();
    // The recorded target is a path with a query and no host, which is the origin form. Reading
    // the parameter also undoes the percent escapes, so redirect holds the plain callback link,
    // and 6 is the length of "state=".
    auto url = boost::urls::parse_origin_form(sent.target);
    std::string redirect = (*url->params().find("redirect_to")).value;
    return redirect.substr(redirect.find("state=") + 6);
  }

  // A failure travels as a JSON string, so dump() adds the quotes and escapes that the payload
  // has.
  static std::string error_event(const std::string& text) {
    return nlohmann::json("cloud: " + text).dump();
  }
};

TEST_F(LoginTest, EmailLoginEndToEnd) {
  const std::string state = start_email();
  auto sent = fake_->requests_to("/auth/v1/otp").back();
  EXPECT_TRUE(sent.target.starts_with(
      "/api/account/auth/v1/otp?redirect_to=quorvelle%3A%2F%2Fauth%2Fcallback%3Fstate%3D"))
      << sent.target;
  EXPECT_TRUE(ids::is_ulid(state)) << state;
  auto body = nlohmann::ordered_json::parse(sent.body);
  // The challenge differs from login to login, so it is copied from the body under test. What the
  // comparison pins down is the other values and, since ordered_json keeps insertion order, the
  // order of the keys.
  EXPECT_EQ(body.dump(), nlohmann::ordered_json({{"code_challenge", body["code_challenge"]},
                                                 {"code_challenge_method", "s256"},
                                                 {"create_user", true},
                                                 {"email", "someone@example.com"}})
                             .dump());
  // A SHA-256 digest has 32 bytes, and base64url without padding writes those as 43 characters.
  EXPECT_EQ(body["code_challenge"].get<std::string>().size(), 43u);
  EXPECT_EQ(sent.headers["apikey"], "pk-test");

  // The fake accepts the code only with the verifier whose challenge was sent.
  const std::string code = fake_->issue_email_code();
  auto link = "quorvelle://auth/callback?code=" + code + "&state=" + state;
  auto done = callback(link);
  EXPECT_EQ(done.event, "cloud://auth-changed");
  EXPECT_TRUE(
      done.payload.starts_with(R"({"cloud_available":true,"logged_in":true,"user_id":"user-1")"))
      << done.payload;
  EXPECT_EQ(stored_token(), fake_->last_refresh_token());
  auto verifier = nlohmann::json::parse(fake_->requests_to("/auth/v1/token").back().body);
  // Hashing the verifier from the exchange must give the challenge from the start request, which
  // shows that both belong to the same login.
  EXPECT_EQ(pkce_challenge(verifier["code_verifier"].get<std::string>()), body["code_challenge"]);
  // PKCE allows a verifier of 43 to 128 characters; 52 lies inside that range.
  EXPECT_EQ(verifier["code_verifier"].get<std::string>().size(), 52u);

  // Used again: already signed in, no request.
  const auto requests = fake_->requests().size();
  EXPECT_EQ(callback(link).event, "cloud://auth-changed");
  EXPECT_EQ(fake_->requests().size(), requests);
}

TEST_F(LoginTest, EmailStartFailures) {
  const std::string otp = "/api/account/auth/v1/otp";
  // 300 + 1 + 19 makes 320 characters, the longest address accepted. With one more "c" it is 321
  // and refused.
  const std::string long_ok = std::string(300, 'a') + "@" + std::string(19, 'b');
  // The wait comes from a numeric Retry-After header, else from a number in the message: the
  // header with a date is no number, so the 9 of "wait 9s" is used. With neither, the text speaks
  // of the general limit. A blank msg is left out of the text.
  struct Case {
    std::string email;
    std::optional<test::ScriptedReply> reply;
    std::string text;  // empty: success
  } cases[] = {
      {"no-at-sign", std::nullopt, "请输入有效邮箱"},
      {long_ok + "c", std::nullopt, "请输入有效邮箱"},
      {long_ok, std::nullopt, ""},
      {"a@b", test::ScriptedReply{.status = 429, .headers = {{"Retry-After", "42"}}},
       "登录邮件发送过于频繁，请 42 秒后重试"},
      {"a@b", test::ScriptedReply{.status = 429, .body = R"({"msg":"retry after 37 seconds"})"},
       "登录邮件发送过于频繁，请 37 秒后重试"},
      {"a@b",
       test::ScriptedReply{.status = 429,
                           .body = R"({"msg":"wait 9s"})",
                           .headers = {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
       "登录邮件发送过于频繁，请 9 秒后重试"},
      {"a@b", test::ScriptedReply{.status = 429},
       "登录邮件发送已触发 Supabase 限流；内置邮件服务最多 2 封/小时，请等待额度恢复或配置自定义 "
       "SMTP"},
      {"a@b", test::ScriptedReply{.status = 400, .body = R"({"msg":"  "})"},
       "发送登录邮件失败（HTTP 400 Bad Request）"},
      {"a@b", test::ScriptedReply{.status = 500, .body = R"({"msg":"down"})"},
       "发送登录邮件失败（HTTP 500 Internal Server Error：down）"},
  };
  for (const auto& c : cases) {
    // A WeChat login is put in place before each case, so that finding an e-mail login afterwards
    // proves this start replaced it.
    auth_->set_pending_login(PendingWechatLogin{"dt_before"});
    if (c.reply) fake_->script(otp, {*c.reply});
    auto r = await_result(start_email_login(*auth_, c.email));
    EXPECT_EQ(r ? "" : format_app_error(r.error()), c.text.empty() ? "" : "cloud: " + c.text);
    // A bad address leaves the pending login alone; a failed request still replaces it.
    const bool replaced = auth_->with_pending_login(
        [](auto& p) { return std::holds_alternative<PendingEmailLogin>(*p); });
    EXPECT_EQ(replaced, c.text != "请输入有效邮箱") << c.email;
  }
}

TEST_F(LoginTest, WechatStart) {
  const std::string path = "/api/account/functions/v1/wechat-login";
  auto ok = await_result(start_wechat_login(*auth_));
  ASSERT_TRUE(ok) << error_text(ok);
  auto sent = fake_->requests_to("/wechat-login").back();
  EXPECT_EQ(sent.method, "GET");
  // The state is the last parameter, so everything after "&state=", which is 7 characters long,
  // belongs to it.
  const std::string state = sent.target.substr(sent.target.find("&state=") + 7);
  EXPECT_TRUE(sent.target.starts_with(path + "?forceFunctionRegion=ap-northeast-1&state=dt_"));
  // 3 characters for "dt_" and 26 more, the length of a ULID.
  EXPECT_EQ(state.size(), 29u);
  EXPECT_EQ(*ok, "https://open.weixin.example/connect/qrconnect?state=" + state);
  EXPECT_FALSE(sent.headers.contains("authorization"));

  // A usable address is handed on unchanged, spaces included, but one of nothing but spaces is
  // refused. A 503 has wording of its own. A blank message inside the error object hides msg as
  // well, so the "m" does not show.
  struct Case {
    test::ScriptedReply reply;
    std::string outcome;
  } cases[] = {
      {{.body = R"({"qrconnect_url":" https://q ","other":1})"}, " https://q "},
      {{.body = R"({"qrconnect_url":"   "})"}, "cloud: 微信登录二维码地址无效"},
      {{.body = "<html>"}, "cloud: 解析微信登录响应失败: error decoding response body"},
      {{.status = 503, .body = R"({"error":{"message":"尚未开放"}})"},
       "cloud: 微信登录暂未开放（HTTP 503 Service Unavailable：尚未开放）"},
      {{.status = 503, .body = R"({"error":{"message":" "},"msg":"m"})"},
       "cloud: 微信登录暂未开放（HTTP 503 Service Unavailable）"},
      {{.status = 500}, "cloud: 微信登录暂时不可用（HTTP 500 Internal Server Error）"},
  };
  for (const auto& c : cases) {
    fake_->script(path, {c.reply});
    auto r = await_result(start_wechat_login(*auth_));
    EXPECT_EQ(r ? *r : format_app_error(r.error()), c.outcome);
  }
  // The failed start stays pending: an e-mail link is refused in its favour.
  EXPECT_EQ(callback("quorvelle://auth/callback?code=c&state=s").payload,
            error_event("当前进行中的是微信扫码登录；请完成扫码或重新发起邮箱登录"));
}

TEST_F(LoginTest, WechatLoginEndToEnd) {
  ASSERT_TRUE(await_result(start_wechat_login(*auth_)));
  const auto first = fake_->requests_to("/wechat-login").back().target;
  ASSERT_TRUE(await_result(start_wechat_login(*auth_)));
  const auto second = fake_->requests_to("/wechat-login").back().target;
  auto state_of = [](const std::string& t) { return t.substr(t.find("&state=") + 7); };
  const std::string code = fake_->issue_wechat_code();
  // The second start replaced the pending state of the first, so a callback with the first state
  // is refused. The refusal does not spend the code or drop the pending login: the same code works
  // below with the second state.
  EXPECT_EQ(callback("quorvelle://wechat/callback?code=" + code + "&state=" + state_of(first),
                     CallbackKind::kWechat)
                .payload,
            error_event("微信登录回调 state 不匹配"));
  auto done = callback("quorvelle://wechat/callback?code=" + code + "&state=" + state_of(second),
                       CallbackKind::kWechat);
  EXPECT_EQ(done.event, "cloud://auth-changed") << done.payload;
  // The start and the exchange share this path, so the last request recorded is the POST with the
  // code and not one of the GETs before it.
  auto exchange = fake_->requests_to("/wechat-login").back();
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.body, R"({"code":")" + code + R"(","state":")" + state_of(second) + R"("})");
  EXPECT_EQ(stored_token(), fake_->last_refresh_token());
}

TEST_F(LoginTest, WechatExchangeFailureHasItsOwnText) {
  ASSERT_TRUE(await_result(start_wechat_login(*auth_)));
  const auto t = fake_->requests_to("/wechat-login").back().target;
  // Scripted after the start, because the start uses the same path and would otherwise receive the
  // 503 itself.
  fake_->script("/api/account/functions/v1/wechat-login",
                {{.status = 503, .body = R"({"msg":"关"})"}});
  EXPECT_EQ(callback("quorvelle://wechat/callback?code=c&state=" + t.substr(t.find("&state=") + 7),
                     CallbackKind::kWechat)
                .payload,
            error_event("微信登录失败（HTTP 503 Service Unavailable：关）"));
}

TEST_F(LoginTest, CallbackLinkChecks) {
  // Setting the pending login directly gives the state a known value, "S", without sending an
  // e-mail request.
  auth_->set_pending_login(PendingEmailLogin{"S", "V"});
  const std::string expired =
      "登录链接已过期或已被使用；请在 Quorvelle 重新发送，并只打开最新一封邮件中的链接";
  // Links that carry an error get its text although they have no state, so the error is read
  // before the state is looked at. There otp_expired in error_code outranks access_denied in
  // error. A description of "+" decodes to a space and counts as blank, while an empty error still
  // counts as an error.
  struct Case {
    std::string link;
    std::string text;
  } cases[] = {
      {"quorvelle://auth/callbacks?code=c&state=S", "拒绝非 Quorvelle 登录回调"},
      {"quorvelle://other/callback?code=c&state=S", "拒绝非 Quorvelle 登录回调"},
      {"quorvelle://auth/callback?error_code=otp_expired&error=access_denied&error_description=x",
       expired},
      {"quorvelle://auth/callback?error=access_denied&error_description=+",
       "登录未完成，请重新发送登录链接"},
      {"quorvelle://auth/callback?error=access_denied&error_description=%E5%8F%96%E6%B6%88",
       "登录未完成：取消"},
      {"quorvelle://auth/callback?error=server_error",
       "登录验证失败（server_error），请重新发送登录链接"},
      {"quorvelle://auth/callback?error=", "登录验证失败（），请重新发送登录链接"},
      {"quorvelle://auth/callback?state=S",
       "登录链接没有返回授权码；链接可能已过期、被邮件安全扫描器提前访问，或由邮箱内置浏览器截断。"
       "请重新发送并在系统浏览器打开最新链接"},
      {"quorvelle://auth/callback?code=c", "登录回调缺少 state"},
      {"quorvelle://auth/callback?code=c&state=T", "登录回调 state 不匹配"},
      // The query wins over the fragment, and a later pair over an earlier one.
      {"quorvelle://auth/callback?code=c&state=T&state=U#state=S", "登录回调 state 不匹配"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(callback(c.link).payload, error_event(c.text)) << c.link;
  }
  // Every refusal above left the login pending: the fragment-only link with the right state
  // goes through to the exchange (whose code the fake does not know).
  EXPECT_EQ(callback("quorvelle://auth/callback#code=+&state=S").payload,
            error_event("登录链接已过期或已被使用，请重新发送登录链接"));
  // The "+" in the link was decoded to a space and sent on as the code: a missing code is refused,
  // but a blank one is passed to the exchange.
  EXPECT_EQ(nlohmann::json::parse(fake_->requests_to("/auth/v1/token").back().body)["auth_code"],
            " ");
  // The failed exchange used the pending login up.
  EXPECT_EQ(callback("quorvelle://auth/callback?code=c&state=S").payload,
            error_event("登录请求已过期，请重新发起"));
}

TEST_F(LoginTest, CallbackWithoutAccountOrAfterLogout) {
  std::string seen;
  await_result(run_auth_callback(nullptr, "quorvelle://auth/callback?code=c&state=S",
                                 CallbackKind::kEmail,
                                 [&](std::string_view, const std::string& p) { seen = p; }));
  // This text has no "cloud: " in front, so error_event cannot build it.
  EXPECT_EQ(seen, R"("账号服务尚未初始化")");

  const std::string state = start_email();
  // A logout also drops the pending login. The code and the state below are both good, yet the
  // callback finds nothing to match them with.
  ASSERT_TRUE(await_result(auth_->logout()));
  EXPECT_EQ(
      callback("quorvelle://auth/callback?code=" + fake_->issue_email_code() + "&state=" + state)
          .payload,
      error_event("登录请求已过期，请重新发起"));
}

// A logout while the code exchange is under way: its tokens are never stored.
TEST_F(LoginTest, LogoutDropsALoginExchangeInFlight) {
  const std::string state = start_email();
  const std::string code = fake_->issue_email_code();
  fake_->script("/api/account/auth/v1/token", {{.hold = true, .builtin = true}});
  // The handler refers to this promise from the runtime, so the test must not return before the
  // callback has run. A promise can be set just once, so a second event would throw.
  std::promise<std::string> payload;
  runtime_.spawn(run_auth_callback(
      auth_, "quorvelle://auth/callback?code=" + code + "&state=" + state, CallbackKind::kEmail,
      [&](std::string_view, const std::string& p) { payload.set_value(p); }));
  // The exchange must be under way before the logout. If the logout came first, the pending login
  // would be gone and the callback would end with the text for an expired login request.
  ASSERT_TRUE(fake_->wait_for_held(1));
  ASSERT_TRUE(await_result(auth_->logout()));
  fake_->release_held();
  auto f = payload.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The signed-out text, not the one for an expired login request, confirms that the callback got
  // past the pending login and was stopped after the exchange.
  EXPECT_EQ(f.get(), error_event("请先登录 Quorvelle 账号"));
  EXPECT_FALSE(auth_->current_session().logged_in);
  EXPECT_EQ(stored_token(), std::nullopt);
}

}  // namespace
}  // namespace qv::cloud
