/*
 * Checks the pure pieces beneath the cloud client: building function addresses, reading token
 * answers, picking messages out of error bodies, working out when a session ends and writing the
 * account snapshot as JSON. The input is literal and no server is contacted. The tests share no
 * state, so their order and that of the table rows is free.
 */
#include "cloud/cloud_config.h"

#include <gtest/gtest.h>

#include "cloud/auth_client.h"
#include "cloud/token_endpoint.h"
#include "fakes/cloud_backend/cloud_backend.h"

namespace qv::cloud {
namespace {

TEST(CloudConfig, FunctionAddresses) {
  const std::string tail = "?forceFunctionRegion=ap-northeast-1";
  struct Case {
    CloudConfig config;
    std::string name;
    std::optional<std::string> direct, routed;
  } cases[] = {
      {{" https://h.example// ", "k", std::nullopt},
       "agent-run",
       "https://h.example/functions/v1/agent-run" + tail,
       std::nullopt},
      {{"https://h.example", "k", std::nullopt},
       "wechat-login",
       "https://h.example/functions/v1/wechat-login" + tail,
       "https://h.example/functions/v1/wechat-login" + tail},
      {{"https://h.example", "k", "https://a.example/api/account/"},
       "comfy-download",
       "https://h.example/functions/v1/comfy-download" + tail,
       "https://a.example/api/account/functions/v1/comfy-download" + tail},
      {{"https://h.example", "k", "https://a.example"},
       "generate-proxy",
       "https://h.example/functions/v1/generate-proxy" + tail,
       std::nullopt},
      {{"https://h.example", " \t", "https://a.example"},
       "wechat-login",
       std::nullopt,
       std::nullopt},
      {{"https://h.example", std::nullopt, std::nullopt}, "agent-run", std::nullopt, std::nullopt},
      {{"///", "k", std::nullopt}, "agent-run", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_function_url(c.config, c.name), c.direct) << c.name;
    EXPECT_EQ(routed_cloud_function_url(c.config, c.name), c.routed) << c.name;
  }
  // With no account address the auth base falls back to the Supabase URL, less its trailing
  // slashes. An empty configuration has neither and is an error.
  EXPECT_EQ(auth_endpoint_base({"https://h.example//", "k", std::nullopt}), "https://h.example");
  EXPECT_EQ(format_app_error(auth_endpoint_base({}).error()), "cloud: Supabase URL 未配置");
  EXPECT_TRUE(cloud_config_ready(default_cloud_config()));
}

TEST(TokenResponseReader, StrictAboutShapeAndTypes) {
  const std::string user = R"("user":{"id":"u","email":null,"user_metadata":{"nickname":"N"}})";
  // An unknown member such as x is ignored, a null user is accepted, and so is an array with the
  // values in member order. A missing or repeated member, a fraction or a string for expires_in,
  // and text after the closing brace each make the body unreadable.
  struct Case {
    std::string body;
    bool readable;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,)" + user + "}", true},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":null,"x":1})", true},
      {R"(["a","r",3600,null,["u",null,null]])", true},
      {R"({"access_token":"a","expires_in":3600})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600.5})", false},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_in":1})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1} x)", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"1"})", false},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(c.body);
    EXPECT_EQ(r.has_value(), c.readable) << c.body;
    if (!r) {
      EXPECT_EQ(r.error(), kUndecodableBody);  // the reader's reason is not shown
    }
  }
  auto r = parse_token_response(R"({"access_token":"a","refresh_token":"r","expires_in":1,)" +
                                user + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->user->user_metadata->nickname, "N");
  EXPECT_EQ(r->user->email, std::nullopt);
}

TEST(AuthErrorMessage, FirstStringMemberTrimmed) {
  // The number in message is passed over, msg is next and is trimmed to "x", and error_description
  // is not reached.
  EXPECT_EQ(auth_error_message(R"({"message":7,"msg":" x ","error_description":"y"})"), "x");
  EXPECT_EQ(auth_error_message(R"({"msg":"  "})"), std::nullopt);
  EXPECT_EQ(auth_error_message("not json"), std::nullopt);
  EXPECT_EQ(auth_error_message(R"(["message"])"), std::nullopt);
  // A function's own error object wins; a blank message there is no message at all.
  EXPECT_EQ(function_error_message(R"({"error":{"message":" closed "},"msg":"m"})"), "closed");
  EXPECT_EQ(function_error_message(R"({"error":{"message":" "},"msg":"m"})"), std::nullopt);
  EXPECT_EQ(function_error_message(R"({"error":"x","msg":"m"})"), "m");
}

TEST(SessionExpiry, ClaimThenAnswerThenLifetime) {
  // The quarter second tells the sources apart: a time taken from the claim or from expires_at is
  // a whole second, while one counted from now keeps the fraction.
  const auto now =
      Clock::time_point(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);
  auto answer = [](std::string token, std::optional<std::int64_t> at, std::int64_t in) {
    TokenResponse r;
    r.access_token = std::move(token);
    r.expires_at = at;
    r.expires_in = in;
    return r;
  };
  using std::chrono::seconds;
  const auto at = [](std::int64_t s) { return Clock::time_point(seconds(s)); };
  const std::string with_exp = test::make_jwt(R"({"exp":1800000000})");
  // The inner find starts behind the first dot, so the cut keeps the header and payload of the
  // token. The "=" then pads the payload, which a JWT does not allow, so its claim must not be
  // read and expires_at is used instead.
  const std::string padded = with_exp.substr(0, with_exp.find('.', with_exp.find('.') + 1)) + "=.s";
  // An integer exp claim comes first, then expires_at, then now plus expires_in. That lifetime is
  // at least 60 seconds, so 0 and -5 both give now + 60 s, while 120 stays 120. INT64_MAX seconds
  // would overflow the clock, so the result stops at its maximum.
  struct Case {
    TokenResponse answer;
    Clock::time_point expected;
  } cases[] = {
      {answer(with_exp, 1750000000, 10), at(1800000000)},
      {answer("no-dot", 1750000000, 10), at(1750000000)},
      {answer("h.%%%.s", 1750000000, 10), at(1750000000)},
      {answer(padded, 1750000000, 10), at(1750000000)},
      {answer(test::make_jwt("not json"), 1750000000, 10), at(1750000000)},
      {answer(test::make_jwt(R"({"exp":"1800000000"})"), std::nullopt, 120), now + seconds(120)},
      {answer(test::make_jwt(R"({"exp":1800000000.5})"), std::nullopt, 120), now + seconds(120)},
      {answer("x", std::nullopt, 0), now + seconds(60)},
      {answer("x", std::nullopt, -5), now + seconds(60)},
      {answer("x", std::nullopt, INT64_MAX), Clock::time_point::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_expiry(c.answer, now), c.expected) << c.answer.access_token;
  }
}

TEST(AuthSnapshotJson, EightKeysInOrderWithNulls) {
  AuthSnapshot signed_out{.cloud_available = true, .reason = "未登录 Quorvelle 账号"};
  // The whole text is compared, so the order of the keys counts, and a value that is not set is
  // written as null, not left out.
  EXPECT_EQ(write_auth_snapshot(signed_out),
            R"({"cloud_available":true,"logged_in":false,"user_id":null,"email":null,)"
            R"("display_name":null,"avatar_url":null,"access_expires_at":null,)"
            R"("reason":"未登录 Quorvelle 账号"})");
  AuthClient unconfigured(CloudClient{});
  EXPECT_EQ(unconfigured.current_session().reason, "当前版本未配置 Quorvelle Cloud");
  EXPECT_FALSE(unconfigured.current_session().cloud_available);
}

}  // namespace
}  // namespace qv::cloud
