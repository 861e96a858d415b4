// Posting to "qiv-proxy" through the real account client, signed in on the fake backend: the
// connection's refusals, the retry rule, the reply texts and the stop flag.
#include "core/labels/cloud/qiv_proxy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cloud/signed_request.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "support/runtime.h"

namespace qv::core::labels::cloud {
namespace {

namespace asio = boost::asio;
using test::ScriptedReply;

const std::string kPath = test::CloudAccount::function_path("qiv-proxy");

ScriptedReply status(int code, std::string body, std::map<std::string, std::string> headers = {}) {
  return {.status = code, .body = std::move(body), .headers = std::move(headers)};
}
// Builds a 429 whose two retry signals vary on their own: the header's wait and the body's mark.
// With `after` unset the header is left out altogether, so a missing wait can be tested apart from
// an unreadable one such as "5s".
ScriptedReply retryable(std::optional<std::string> after, bool flag = true) {
  std::map<std::string, std::string> headers;
  if (after) headers["retry-after"] = *after;
  return status(
      429,
      std::string(R"({"error":{"message":"busy","retryable":)") + (flag ? "true" : "false") + "}}",
      headers);
}

class QivProxy : public ::testing::Test {
 protected:
  // The runtime is stopped here, while the members still exist. The pause hook writes to mu and
  // pauses, which are declared after rt and would otherwise be destroyed before it.
  ~QivProxy() override { rt.shutdown(); }

  QivProxyConnection connection() {
    auto c = qiv_proxy_call(account.access());
    EXPECT_TRUE(c) << c.error();
    // The wait is recorded and returns at once, so a case with a 120 second pause takes no real
    // time and the chosen length can still be compared.
    c->pause = [this](std::chrono::seconds s) -> asio::awaitable<void> {
      std::lock_guard lock(mu);
      pauses.push_back(s.count());
      co_return;
    };
    return *c;
  }
  std::expected<nlohmann::ordered_json, std::string> post(std::vector<ScriptedReply> replies,
                                                          std::string body = R"({"a":1})") {
    account.backend().script(kPath, std::move(replies));
    const auto c = connection();
    return test::run_task(rt, post_qiv_proxy(c, std::move(body)));
  }
  // Counts the requests to the function since the fixture was built, so a test that posts several
  // times has to compare differences.
  std::size_t sent() const { return account.backend().requests_to(kPath).size(); }

  test::ScratchDir scratch;
  // Declared after scratch because it takes that directory's path when constructed. It is mutable
  // so that the const sent() can reach the backend.
  mutable test::CloudAccount account{scratch.path()};
  Runtime rt{2, 2};
  std::mutex mu;
  std::vector<std::int64_t> pauses;
};

TEST_F(QivProxy, ConnectionNeedsAddressThenSession) {
  EXPECT_EQ(qiv_proxy_call(net::unavailable_cloud_access()).error(),
            "当前构建未配置 Quorvelle Cloud");
  // The same configuration with an account client nobody signed in to.
  auto signed_out =
      qv::cloud::make_cloud_access(std::make_shared<qv::cloud::AuthClient>(account.client()));
  EXPECT_EQ(qiv_proxy_call(signed_out).error(), "请先登录 Quorvelle 账号再使用云端分类");
  auto c = qiv_proxy_call(account.access());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->url.ends_with("/functions/v1/qiv-proxy?forceFunctionRegion=ap-northeast-1"))
      << c->url;
  // Neither a refusal nor a successful connection contacts the function; only a post does.
  EXPECT_EQ(sent(), 0u);
}

TEST_F(QivProxy, SignedPostCarriesTheBodyAsIs) {
  auto reply = post({status(200, R"({"ok":true,"z":1,"a":2})")}, R"({"action":"judge"})");
  ASSERT_TRUE(reply) << reply.error();
  // The reply is ordered JSON, so "z" stays ahead of "a" as the server wrote them; a sorting JSON
  // type would give a different dump.
  EXPECT_EQ(reply->dump(), R"({"ok":true,"z":1,"a":2})");
  const auto requests = account.backend().requests_to(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"action":"judge"})");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_TRUE(requests[0].headers.at("authorization").starts_with("Bearer "));
  EXPECT_EQ(requests[0].headers.at("apikey"), "pk-test");
  EXPECT_FALSE(requests[0].headers.contains("typesafe-danger-zone-images"));
}

TEST_F(QivProxy, RetriesOnlyMarkedRetryableWaitsOfOneToOneHundredTwentySeconds) {
  const std::string ok = R"({"ok":1})";
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::size_t requests;
    std::vector<std::int64_t> pauses;
    std::optional<std::string> error;
  };
  // A retry needs status 429, the mark in the body and a whole number of seconds from 1 to 120,
  // where "+1" counts as 1. At most two retries follow the first request, so three 429s give three
  // requests and two pauses. The marked 503 fails at once, and having no message it gets the text
  // with the HTTP status.
  const std::vector<Case> cases = {
      {"120 s", {retryable("120"), status(200, ok)}, 2, {120}, std::nullopt},
      {"1 s twice", {retryable("1"), retryable("+1"), status(200, ok)}, 3, {1, 1}, std::nullopt},
      {"a third 429 is final", {retryable("1"), retryable("1"), retryable("1")}, 3, {1, 1}, "busy"},
      {"0 s", {retryable("0")}, 1, {}, "busy"},
      {"121 s", {retryable("121")}, 1, {}, "busy"},
      {"5s", {retryable("5s")}, 1, {}, "busy"},
      {"none", {retryable(std::nullopt)}, 1, {}, "busy"},
      {"not marked", {retryable("1", false)}, 1, {}, "busy"},
      {"503 marked",
       {status(503, R"({"error":{"retryable":true}})", {{"retry-after", "1"}})},
       1,
       {},
       "云端分类请求失败（HTTP 503），此图未写入标签"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The request log keeps growing from case to case, so each case is measured from here.
    const std::size_t before = sent();
    pauses.clear();
    auto reply = post(c.replies);
    EXPECT_EQ(sent() - before, c.requests);
    EXPECT_EQ(pauses, c.pauses);
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *c.error);
    } else {
      ASSERT_TRUE(reply) << reply.error();
    }
  }
  // The retried body is the same body.
  const auto requests = account.backend().requests_to(kPath);
  // The first two requests belong to the "120 s" case, a refused post and its retry.
  EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(QivProxy, RefusalTextsAndBodiesThatAreNotJson) {
  // A string at error.message wins, then a top-level message. A nested message that is not a
  // string, such as 3, does not fall through to "y" but gives the status text. Unreadable JSON is
  // reported before the status is looked at, so the empty 429 is not retried despite its valid
  // header.
  const std::pair<ScriptedReply, std::string> cases[] = {
      {status(500, R"({"error":{"message":"x"}})"), "x"},
      {status(500, R"({"message":"y"})"), "y"},
      {status(500, R"({"error":{"message":3},"message":"y"})"),
       "云端分类请求失败（HTTP 500），此图未写入标签"},
      {status(200, "<html>ok</html>"), "云端分类响应无效"},
      {status(500, "upstream down"), "云端分类响应无效"},
      {status(429, "", {{"retry-after", "1"}}), "云端分类响应无效"},
  };
  for (const auto& [reply, text] : cases) {
    auto r = post({reply});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
}

TEST_F(QivProxy, AFailedDoorIsNeverRetried) {
  // The 200 is there to be found by a second attempt: the post would then succeed, so the failure
  // and the count of one both show there was none.
  auto r = post({ScriptedReply{.cut = true}, status(200, "{}")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cloud: 云端分类请求失败（")) << r.error();
  EXPECT_EQ(sent(), 1u);
}

TEST_F(QivProxy, AStopAbandonsTheRequestInFlight) {
  std::atomic<bool> stop{false};
  account.backend().script(kPath, {ScriptedReply{.body = "{}", .hold = true}});
  const auto c = connection();
  // The flag is set only once the backend holds the request, which makes this a stop in flight and
  // not one before the start.
  std::thread stopper([&] {
    account.backend().wait_for_held(1);
    stop.store(true);
  });
  auto r = test::run_task(rt, post_qiv_proxy_unless(c, "{}", stop));
  // Joined before the assertions, since a failed ASSERT returns and destroying a joinable thread
  // ends the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已停止分类");
  // Set before the start: nothing is sent.
  const std::size_t before = sent();
  auto again = test::run_task(rt, post_qiv_proxy_unless(c, "{}", stop));
  EXPECT_EQ(again.error(), "已停止分类");
  EXPECT_EQ(sent(), before);
  // The first reply is held until here, so the stopped call cannot have ended because an answer
  // came.
  account.backend().release_held();
}

}  // namespace
}  // namespace qv::core::labels::cloud
