// The extraction client against the fake backend's "visual-profile" route over HTTPS, signed in
// through the real account client: job walks, outcomes, the replies of a broken service, the
// capability question, a signed-out account and a held answer.
#include "fakes/cloud_backend/visual_profile_route.h"

#include <gtest/gtest.h>

#include <future>

#include "cloud/visual_profile/visual_profile_client.h"
#include "common/error_text.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "support/runtime.h"

namespace qv::cloud::visual_profile {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::ScriptedReply;

// B stands before A so that the body comparison shows the card order is kept. The route's own
// draft, expected in the requirements test, repeats the light and caption texts given here.
const json kCards = json::array({{{"assetId", "B"}, {"dimensions", {{"light", "暖光"}}}},
                                 {{"assetId", "A"}, {"caption", "海边"}}});

// Runs the client against the fake backend and flattens each outcome into one string. Members
// build on each other in declaration order: the account lives in the scratch directory and the
// route attaches to the account's backend. The runtime comes last, so it is destroyed first, while
// the client and the waits its tasks use still exist.
class RouteTest : public ::testing::Test {
 protected:
  explicit RouteTest(bool signed_in = true)
      : account_(dir_.path() / "cloud", signed_in), route_(account_.backend()) {
    client_.access = account_.access();
    client_.sleep = [this](milliseconds d) -> boost::asio::awaitable<void> {
      waits_.push_back(d);
      co_return;
    };
  }

  std::string extract(std::optional<std::string> requirements = std::nullopt) {
    auto r = test::run_task(rt_, extract_cloud_draft(client_, kCards, std::move(requirements)));
    return r ? "ok:" + *r : format_app_error(r.error());
  }
  test::FakeCloudBackend& backend() { return account_.backend(); }
  // Queues one reply ahead of the route's own answer; repeated calls add up and are used in order.
  // The route still records the request body, but creates no job for it.
  void script(int status, std::string body, std::string type = "application/json") {
    backend().script(test::visual_profile_path(), {ScriptedReply{.status = status,
                                                                 .body = std::move(body),
                                                                 .content_type = std::move(type)}});
  }

  test::ScratchDir dir_;
  test::CloudAccount account_;
  test::VisualProfileRoute route_;
  VisualProfileClient client_;
  std::vector<milliseconds> waits_;
  Runtime rt_{1, 2};
};

TEST_F(RouteTest, AJobIsCreatedOnceAndPolledUntilItSucceeds) {
  // The 2 is the number of polls answered as unfinished before the job settles, so there are three
  // polls with two waits between them, and four requests with the creation.
  route_.next_job({{"status", "succeeded"}, {"draft", {{"schemaVersion", 1}, {"summary", "s"}}}},
                  2);
  EXPECT_EQ(extract(), R"(ok:{"schemaVersion":1,"summary":"s"})");
  // The first poll goes at once, the next ones after the poll interval.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{seconds(5), seconds(5)}));
  const auto sent = route_.bodies();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(route_.jobs_created(), 1u);
  // The creation as sent: members in byte order, at every depth, and no requirements.
  const auto raw = backend().requests_to(test::visual_profile_path());
  const json expected = {
      {"action", "create"}, {"cards", kCards}, {"idempotencyKey", sent[0]["idempotencyKey"]}};
  // Compared as text, since comparing parsed objects would not notice the member order. The key is
  // taken from the request itself because it changes with each run.
  EXPECT_EQ(raw[0].body, expected.dump());
  EXPECT_EQ(raw[0].headers.at("content-type"), "application/json");
  EXPECT_TRUE(raw[0].headers.at("authorization").starts_with("Bearer "));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], (json{{"action", "get"}, {"job_id", "vp-job-1"}}));
  }

  // Settled at creation: no poll.
  route_.next_job({{"status", "succeeded"}, {"draft", {{"schemaVersion", 1}}}}, 0, true);
  EXPECT_EQ(extract(), R"(ok:{"schemaVersion":1})");
  EXPECT_EQ(route_.bodies().size(), 5u);
}

TEST_F(RouteTest, SettledJobsThatDidNotSucceed) {
  // A message supplied by the job replaces the fixed text for its status. A status the client does
  // not know, such as "paused", ends the polling and is quoted in the error.
  const std::pair<json, const char*> cases[] = {
      {{{"status", "failed"}, {"error", {{"message", "模型拒绝"}}}}, "cloud: 模型拒绝"},
      {{{"status", "failed"}}, "cloud: 云端提炼失败"},
      {{{"status", "cancelled"}}, "cloud: 提炼任务已取消"},
      {{{"status", "cancelled"}, {"error", {{"message", "用户取消"}}}}, "cloud: 用户取消"},
      {{{"status", "outcome_unknown"}}, "cloud: 请求已提交模型，但结果状态暂时无法确认"},
      {{{"status", "outcome_unknown"}, {"error", {{"message", "上游超时"}}}}, "cloud: 上游超时"},
      {{{"status", "paused"}}, "cloud: 云端提炼任务异常状态: paused"},
      {{{"status", "succeeded"}, {"draft", nullptr}}, "cloud: 云端提炼未返回结果"},
  };
  for (const auto& [outcome, text] : cases) {
    // One unfinished poll comes first, so these outcomes are read from a poll and not from the
    // creation.
    route_.next_job(outcome, 1);
    EXPECT_EQ(extract(), text) << outcome.dump();
  }
  EXPECT_EQ(route_.jobs_created(), std::size(cases));
}

// Replies of a broken service: on the creation they end the extraction at once (it is never
// sent again); while polling they are retried with the back-off until the job answers.
TEST_F(RouteTest, BrokenRepliesOnCreateEndItAndWhilePollingAreRetried) {
  // The last two bodies begin like a usable reply, but a repeated member or text after the closing
  // brace makes the whole reply unreadable.
  const std::tuple<int, std::string, std::string, std::string> cases[] = {
      {500, R"({"error":{"message":"服务错误"}})", "application/json", "cloud: 服务错误"},
      {500, R"({"error":{"code":7}})", "application/json", "cloud: 云端提炼失败（HTTP 500）"},
      {502, "<html><body>Bad Gateway</body></html>", "text/html",
       "cloud: 云端提炼失败（HTTP 502）"},
      {200, "not json", "text/plain", "cloud: 解析云端提炼响应失败: "},
      {200, R"({"status":"queued","status":"queued","job_id":"J"})", "application/json",
       "cloud: 解析云端提炼响应失败: "},
      {200, R"({"status":"queued","job_id":"J"} x)", "application/json",
       "cloud: 解析云端提炼响应失败: "},
  };
  for (const auto& [status, body, type, text] : cases) {
    script(status, body, type);
    const std::string got = extract();
    EXPECT_TRUE(got.starts_with(text)) << got << " / " << text;
    if (!text.ends_with(": ")) EXPECT_EQ(got, text);
  }
  // One request per case shows that no creation was repeated.
  EXPECT_EQ(route_.bodies().size(), std::size(cases));
  EXPECT_EQ(route_.jobs_created(), 0u);

  // An array-form reply is read like the object.
  script(200, R"(["succeeded",null,null,{"schemaVersion":1}])");
  EXPECT_EQ(extract(), R"(ok:{"schemaVersion":1})");

  // While polling: the job is created by the route, then every broken reply above is retried.
  waits_.clear();
  route_.next_job({{"status", "succeeded"}, {"draft", {{"summary", "晚到"}}}});
  // The creation must get the route's own answer. Without this entry it would receive the first
  // broken reply and the extraction would end there.
  backend().script(test::visual_profile_path(), {ScriptedReply{.builtin = true}});
  for (const auto& [status, body, type, text] : cases) {
    script(status, body, type);
  }
  EXPECT_EQ(extract(), R"(ok:{"summary":"晚到"})");
  // The first poll goes out at once and fails, so the schedule starts at 10 seconds, not 5. Six
  // broken replies give six waits, capped at 40, and the seventh poll reaches the route.
  EXPECT_EQ(waits_, (std::vector<milliseconds>{seconds(10), seconds(20), seconds(40), seconds(40),
                                               seconds(40), seconds(40)}));
  EXPECT_EQ(route_.jobs_created(), 1u);
}

TEST_F(RouteTest, WrittenRequirementsAskTheServiceFirst) {
  // No job is prepared here, so the route composes the draft from the cards. The three requests
  // are the capability question, the creation and one poll.
  EXPECT_EQ(extract("\u3000 暖色调 "), R"(ok:{"schemaVersion":1,"summary":"云端总结：暖光海边",)"
                                       R"("visualRules":[{"category":"light","confidence":0.9,)"
                                       R"("polarity":"must","value":"暖光"}]})");
  auto sent = route_.bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], (json{{"action", "capabilities"}}));
  EXPECT_EQ(sent[1]["requirements"], "暖色调");
  EXPECT_EQ(sent[1]["inputSchemaVersion"], 2);
  // Blank requirements ask nothing.
  EXPECT_TRUE(extract(" \t").starts_with("ok:"));
  EXPECT_EQ(route_.bodies()[3]["action"], "create");
  EXPECT_FALSE(route_.bodies()[3].contains("requirements"));

  const std::string update = "cloud: 视觉规范卡片需要新版云服务，请更新服务后重试";
  const std::string unsupported =
      "cloud: 当前云服务尚不支持文字视觉要求；请先使用纯图片输入或选择已有规范，"
      "文字提炼需更新云服务后使用";
  route_.set_input_schema_version(1);
  EXPECT_EQ(extract("暖"), update);
  route_.set_input_schema_version(std::nullopt);
  EXPECT_EQ(extract("暖"), update);
  // Taken after the two version refusals, so the comparison at the end covers the three scripted
  // replies below.
  const std::size_t before = route_.jobs_created();
  script(400, R"({"error":{"message":"未知 action: capabilities"}})");
  EXPECT_EQ(extract("暖"), unsupported);
  // An unknown action is recognised by its message, in either language and with 400 or 404 alike.
  // Any other failure keeps its own message.
  script(404, R"({"error":{"message":"Unknown Action"}})");
  EXPECT_EQ(extract("暖"), unsupported);
  script(500, R"({"error":{"message":"维护中"}})");
  EXPECT_EQ(extract("暖"), "cloud: 维护中");
  EXPECT_EQ(route_.jobs_created(), before);
}

// A refused renewal (a second 401) and a function message about the login both end polling at
// once; other failures before them are retried.
TEST_F(RouteTest, LoginFailuresEndPolling) {
  route_.next_job({{"status", "succeeded"}, {"draft", json::object()}}, 1);
  // A 500 is normally retried; the login wording in its message is what ends the polling here,
  // before any wait.
  backend().script(test::visual_profile_path(),
                   {ScriptedReply{.builtin = true},
                    ScriptedReply{.status = 500, .body = R"({"error":{"message":"请重新登录"}})"}});
  EXPECT_EQ(extract(), "cloud: 请重新登录");
  EXPECT_TRUE(waits_.empty());

  route_.next_job({{"status", "succeeded"}, {"draft", json::object()}}, 1);
  const ScriptedReply refused{.status = 401, .body = R"({"msg":"Invalid JWT"})"};
  // Only the 503 leads to a wait. The first 401 makes the account renew its login and repeat the
  // same request, and the second 401 ends the extraction.
  backend().script(test::visual_profile_path(),
                   {ScriptedReply{.builtin = true},
                    ScriptedReply{.status = 503, .body = "busy", .content_type = "text/plain"},
                    refused, refused});
  EXPECT_EQ(extract(), "cloud: 登录已失效，请重新登录");
  EXPECT_EQ(waits_, std::vector<milliseconds>{seconds(10)});
  // Two requests come from the first extraction and four from the second, the repeated one
  // included.
  EXPECT_EQ(route_.bodies().size(), 6u);
  // Signed out now: the next extraction sends nothing.
  EXPECT_TRUE(extract().starts_with("cloud: "));
  EXPECT_EQ(route_.bodies().size(), 6u);
}

// The poll waits for a held answer; the job settles once it is released.
TEST_F(RouteTest, AHeldAnswerIsWaitedFor) {
  route_.next_job({{"status", "succeeded"}, {"draft", {{"summary", "等到了"}}}});
  backend().script(test::visual_profile_path(),
                   {ScriptedReply{.builtin = true}, ScriptedReply{.hold = true, .builtin = true}});
  // Extraction blocks its caller until the job settles, so it runs on another thread while this
  // one watches and then releases the held poll.
  auto done = std::async(std::launch::async, [this] { return extract(); });
  ASSERT_TRUE(backend().wait_for_held(1));
  // The request has reached the backend by now, so an unfinished future means the client is really
  // waiting for the answer.
  EXPECT_EQ(done.wait_for(milliseconds(0)), std::future_status::timeout);
  backend().release_held();
  EXPECT_EQ(done.get(), R"(ok:{"summary":"等到了"})");
}

// TEST_F constructs its fixture without arguments, so the signed-out account needs a class of its
// own to pass false.
class SignedOutRouteTest : public RouteTest {
 protected:
  SignedOutRouteTest() : RouteTest(false) {}
};

TEST_F(SignedOutRouteTest, NothingIsSentWithoutAnAccount) {
  const std::string got = extract();
  EXPECT_TRUE(got.starts_with("cloud: ")) << got;
  // Only the mention of logging in is required, which leaves the rest of the wording open.
  EXPECT_NE(got.find("登录"), std::string::npos) << got;
  EXPECT_TRUE(route_.bodies().empty());
}

}  // namespace
}  // namespace qv::cloud::visual_profile
