/*
 * Follows a stored session through AuthClient: restoring it from a refresh token, renewing it,
 * sending authorized requests with it and logging out. The fake backend plays both the token
 * endpoint and the called function, so a test can script a refusal or hold an answer back while
 * another task runs. The state at stake is the session in memory and the refresh token in the
 * keyring; many checks look at both, because one must not change without the other. Refreshes that
 * the tests start themselves take the refresh permit first, through locked_refresh or sign_in.
 */
#include <gtest/gtest.h>

#include "cloud/signed_request.h"
#include "cloud/token_endpoint.h"
#include "cloud_fixture.h"
#include "common/error_text.h"

namespace qv::cloud {
namespace {

using boost::asio::awaitable;
using test::ScriptedReply;

// The permit is a local of the coroutine, so it is held across the awaited refresh and let go when
// the coroutine ends. The client is taken by value to keep it alive in the coroutine frame, which
// matters when a test spawns this and carries on.
awaitable<Result<bool>> locked_refresh(std::shared_ptr<AuthClient> auth) {
  auto permit = co_await auth->lock_refresh();
  co_return co_await auth->refresh_stored_session();
}

using test::error_text;

// Dereferences the address unchecked, so the configuration must yield one for the name. It is the
// direct address, not the routed one, which is why tests script /functions/v1/echo without
// /api/account in front.
net::HttpRequest function_call(const AuthClient& auth, std::string name = "echo") {
  auto r = auth.cloud().request("POST", *cloud_function_url(auth.cloud().config, name));
  r.json_body("{}");
  return r;
}

TEST_F(CloudTest, RestoreRotatesTheStoredTokenAndLogoutForgetsIt) {
  EXPECT_FALSE(auth_->current_session().logged_in);
  store_token("rt-initial");
  auto r = await_result(locked_refresh(auth_));
  ASSERT_TRUE(r && *r) << error_text(r);
  const auto snap = auth_->current_session();
  EXPECT_TRUE(snap.logged_in);
  EXPECT_EQ(snap.user_id, "user-1");
  EXPECT_EQ(snap.display_name, "Tester");
  EXPECT_EQ(snap.reason, std::nullopt);
  // From the token's exp claim: a whole second, no fraction.
  ASSERT_TRUE(snap.access_expires_at);
  // Twenty characters is the length of a form such as 2027-01-15T08:00:00Z; a fraction would make
  // it longer.
  EXPECT_EQ(snap.access_expires_at->size(), 20u) << *snap.access_expires_at;
  // Using a refresh token spends it. The keyring must now hold the one the fake issued in
  // exchange, or the next restore would send a token that is no longer accepted.
  EXPECT_EQ(stored_token(), fake_->last_refresh_token());
  EXPECT_FALSE(fake_->refresh_token_valid("rt-initial"));
  // The request carried the key and the token in a JSON body, and no Authorization.
  auto sent = fake_->requests_to("/auth/v1/token").at(0);
  EXPECT_EQ(sent.target, "/api/account/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent.headers["apikey"], "pk-test");
  EXPECT_FALSE(sent.headers.contains("authorization"));
  EXPECT_EQ(sent.body, R"({"refresh_token":"rt-initial"})");

  ASSERT_TRUE(await_result(auth_->logout()));
  EXPECT_FALSE(auth_->current_session().logged_in);
  EXPECT_EQ(stored_token(), std::nullopt);
  // Nothing stored: a restore succeeds signed out.
  auto again = await_result(locked_refresh(auth_));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(await_result(auth_->logout()));  // nothing to clear is no failure
}

TEST_F(CloudTest, RejectedRefreshForgetsEverythingAnOfflineOneNothing) {
  sign_in();
  const auto token = fake_->last_refresh_token();
  // A 502 with an HTML page says nothing about the token itself, so the refresh fails but the
  // session and the stored token both stay.
  fake_->script("/api/account/auth/v1/token",
                {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"}});
  auto offline = await_result(locked_refresh(auth_));
  EXPECT_EQ(error_text(offline), "cloud: 登录验证失败（HTTP 502 Bad Gateway）");
  EXPECT_TRUE(auth_->current_session().logged_in);
  EXPECT_EQ(stored_token(), token);

  // A 401 from the token endpoint is a verdict on the token, so both copies are dropped. The
  // refresh after it finds nothing stored and gives false instead of an error.
  fake_->script("/api/account/auth/v1/token",
                {{.status = 401, .body = R"({"error_code":"otp_expired","msg":"gone"})"}});
  auto rejected = await_result(locked_refresh(auth_));
  EXPECT_EQ(error_text(rejected), "cloud: 登录已失效，请重新登录");
  EXPECT_FALSE(auth_->current_session().logged_in);
  EXPECT_EQ(stored_token(), std::nullopt);
  auto after = await_result(locked_refresh(auth_));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);  // no copy left either
}

TEST_F(CloudTest, TokenEndpointFailureTexts) {
  // The grant decides how a failure is worded and whether it counts as rejected. For
  // refresh_token, 422 is a rejection even with an empty object as body, while 429 and 500 are
  // not; the pkce rows are not rejections at all. In the row with code 404 the number is passed
  // over and error picks the text. Behind a blank error_code, the otp_expired in error has no
  // effect and msg is shown.
  struct Case {
    std::string grant;
    int status;
    std::string body;
    std::string text;
    bool rejected;
  } cases[] = {
      {"refresh_token", 429, R"({"msg":"slow down"})", "登录验证失败：slow down", false},
      {"refresh_token", 500, "", "登录验证失败（HTTP 500 Internal Server Error）", false},
      {"refresh_token", 422, "{}", "登录已失效，请重新登录", true},
      {"pkce", 403, R"({"error_code":"flow_state_not_found"})",
       "登录链接已过期或已被使用，请重新发送登录链接", false},
      {"pkce", 400, R"({"code":404,"error":"bad_code_verifier"})",
       "登录链接与本次登录请求不匹配；请重新发送并只打开最新一封邮件中的链接", false},
      {"pkce", 400, R"({"error_code":"  ","error":"otp_expired","msg":"x"})", "登录验证失败：x",
       false},
      {"pkce", 599, "not json", "登录验证失败（HTTP 599 <unknown status code>）", false},
      {"pkce", 200, R"({"access_token":"a","refresh_token":"r","expires_in":3600.5})",
       "解析登录响应失败: error decoding response body", false},
  };
  for (const auto& c : cases) {
    fake_->script("/api/account/auth/v1/token", {{.status = c.status, .body = c.body}});
    // The scripted answer does not depend on what is sent, so an empty object will do as the
    // request body.
    auto r = await_result(request_auth_token(auth_->cloud(), c.grant, nlohmann::json::object()));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(format_app_error(r.error().error), "cloud: " + c.text) << c.body;
    EXPECT_EQ(r.error().rejected, c.rejected) << c.body;
  }
  // A copy, so the fixture's own client keeps its address. Nothing is expected to listen on port 9
  // of the loopback address, which makes the connection itself fail.
  CloudClient offline = auth_->cloud();
  offline.config.account_api_url = "https://127.0.0.1:9";
  auto r = await_result(request_auth_token(offline, "pkce", nlohmann::json::object()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(format_app_error(r.error().error).starts_with("cloud: 连接登录服务失败: "));
}

TEST_F(CloudTest, FailedStoreWriteKeepsTheEarlierSession) {
  sign_in();
  const auto before = auth_->session()->access_token;
  const auto token = stored_token();
  // The token endpoint still answers normally; just the write to the store is refused. The new
  // session may take over only once its refresh token is stored, so the access token in memory and
  // the token in the keyring both stay the earlier ones.
  store_->fail_writes = true;
  auto r = await_result(locked_refresh(auth_));
  EXPECT_EQ(error_text(r), "cloud: 写入系统凭据失败: refused by the test");
  EXPECT_EQ(auth_->session()->access_token, before);
  EXPECT_EQ(stored_token(), token);
}

TEST_F(CloudTest, SignedRequestNeedsASession) {
  // There was no sign_in, so the call must fail before a request leaves.
  auto r = await_result(send_authorized_request(*auth_, function_call(*auth_), "调用"));
  EXPECT_EQ(error_text(r), "cloud: 请先登录 Quorvelle 账号");
  EXPECT_TRUE(fake_->requests_to("/functions/v1/echo").empty());
  auto streaming = function_call(*auth_);
  // A body streamed from a file cannot be sent again after a 401, so it is refused up front. There
  // is still no session here, yet the text is about the body: that check comes before the one for
  // a session.
  streaming.multipart = {{.name = "f", .file = dir_ / "cert.pem"}};
  EXPECT_EQ(error_text(await_result(send_authorized_request(*auth_, streaming, "上传"))),
            "cloud: 上传: 请求体不可重试");
}

TEST_F(CloudTest, ConcurrentCallsWithAnExpiredTokenRefreshOnce) {
  fake_->set_access_ttl(std::chrono::seconds(30));  // inside the 60 s margin: renewed first
  sign_in();
  // Applies to tokens issued from here on. The one renewal then yields a token well outside the
  // margin; with 30 seconds again, the next call would find it due once more.
  fake_->set_access_ttl(std::chrono::seconds(3600));
  const auto before = fake_->requests_to("/auth/v1/token").size();
  std::vector<std::future<Result<net::HttpResponse>>> calls;
  for (int i = 0; i < 10; ++i) {
    // All ten are started before the first is waited for, so they can overlap and compete for the
    // one renewal.
    calls.push_back(boost::asio::co_spawn(
        runtime_.executor(), send_authorized_request(*auth_, function_call(*auth_), "调用"),
        boost::asio::use_future));
  }
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto r = c.get();
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(fake_->requests_to("/auth/v1/token").size(), before + 1);
  auto sent = fake_->requests_to("/functions/v1/echo").at(0);
  EXPECT_EQ(sent.headers["authorization"], "Bearer " + fake_->last_access_token());
  EXPECT_EQ(sent.headers["apikey"], "pk-test");
}

TEST_F(CloudTest, UnauthorizedAnswersAreRetriedOnceAfterRenewal) {
  sign_in();
  const std::string path = "/functions/v1/echo";
  // The replies answer successive sends of one call, and once they run out the fake answers by
  // itself: a single 401 therefore ends in 200 after one refresh. A 403 or 500 is handed back as
  // it is. The row with two 401s must stay last, because it signs the account out.
  struct Case {
    std::vector<ScriptedReply> replies;
    std::string outcome;  // status or error text
    int refreshes;
    bool signed_in_after;
  } cases[] = {
      {{{.status = 401}}, "200", 1, true},
      {{{.status = 403, .body = "no"}}, "403", 0, true},
      {{{.status = 500}}, "500", 0, true},
      {{{.status = 401}, {.status = 401}}, "cloud: 登录已失效，请重新登录", 1, false},
  };
  for (auto& c : cases) {
    fake_->script(path, c.replies);
    const auto before = fake_->requests_to("/auth/v1/token").size();
    auto r = await_result(send_authorized_request(*auth_, function_call(*auth_), "调用"));
    EXPECT_EQ(r ? std::to_string(r->status) : error_text(r), c.outcome);
    EXPECT_EQ(fake_->requests_to("/auth/v1/token").size() - before, c.refreshes);
    EXPECT_EQ(auth_->current_session().logged_in, c.signed_in_after);
  }
  EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(CloudTest, UnauthorizedAnswerUsesATokenAnotherTaskRenewed) {
  sign_in();
  const auto old_token = auth_->session()->access_token;
  // Renew in between: the 401 to the old token is retried with the new one, no second refresh.
  fake_->script("/functions/v1/echo", {{.status = 401, .hold = true}});
  auto call = boost::asio::co_spawn(runtime_.executor(),
                                    send_authorized_request(*auth_, function_call(*auth_), "调用"),
                                    boost::asio::use_future);
  // Once the fake holds the call, the request has certainly gone out with the old token. Renewing
  // earlier could let it start with the new one, and there would be no 401 to recover from.
  ASSERT_TRUE(fake_->wait_for_held(1));
  ASSERT_TRUE(await_result(locked_refresh(auth_)));
  // Counted after the renewal above, so an equal count at the end means the retry asked for none
  // of its own.
  const auto renewals = fake_->requests_to("/auth/v1/token").size();
  fake_->release_held();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(fake_->requests_to("/auth/v1/token").size(), renewals);
  auto sent = fake_->requests_to("/functions/v1/echo");
  EXPECT_EQ(sent.at(0).headers["authorization"], "Bearer " + old_token);
  EXPECT_EQ(sent.at(1).headers["authorization"], "Bearer " + auth_->session()->access_token);
}

TEST_F(CloudTest, TransportFailuresNameTheirKind) {
  sign_in();
  auto r = function_call(*auth_);
  // The query is there to be looked for in the error text, which must leave it out.
  r.url = "https://127.0.0.1:9/functions/v1/echo?secret=1";
  auto refused = await_result(send_authorized_request(*auth_, r, "调用云函数"));
  EXPECT_TRUE(error_text(refused).starts_with("cloud: 调用云函数（连接未建立）: "))
      << error_text(refused);
  EXPECT_EQ(error_text(refused).find("secret=1"), std::string::npos);

  // The answer is held back far longer than the 200 ms the request allows, so the timeout is what
  // ends it.
  fake_->script("/functions/v1/echo", {{.hold = true}});
  auto slow = function_call(*auth_);
  slow.timeout = std::chrono::milliseconds(200);
  auto timed_out = await_result(send_authorized_request(*auth_, slow, "调用云函数"));
  EXPECT_TRUE(error_text(timed_out).starts_with("cloud: 调用云函数（请求超时）: "))
      << error_text(timed_out);
  fake_->release_held();
}

// A refresh whose answer arrives after the user logged out stores nothing.
TEST_F(CloudTest, LogoutDropsARefreshInFlight) {
  sign_in();
  fake_->script("/api/account/auth/v1/token", {{.hold = true, .builtin = true}});
  auto refresh =
      boost::asio::co_spawn(runtime_.executor(), locked_refresh(auth_), boost::asio::use_future);
  ASSERT_TRUE(fake_->wait_for_held(1));
  // The refresh still holds the permit at this point and its answer is held back, yet the logout
  // finishes: it does not wait for that permit.
  ASSERT_TRUE(await_result(auth_->logout()));
  fake_->release_held();
  ASSERT_EQ(refresh.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The late answer ends as a signed-out error, not as a successful refresh.
  EXPECT_EQ(error_text(refresh.get()), "cloud: 请先登录 Quorvelle 账号");
  EXPECT_FALSE(auth_->current_session().logged_in);
  EXPECT_EQ(stored_token(), std::nullopt);
}

}  // namespace
}  // namespace qv::cloud
