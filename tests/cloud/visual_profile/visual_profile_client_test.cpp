/*
 * Checks how the extraction client turns service replies into a draft or an error text, without a
 * network or real waiting. Each test queues replies on a scripted access object, runs one or more
 * extractions to completion on the runtime, then inspects the requests sent and the waits
 * recorded. Replies are used up in the order they were pushed, so a test lists them as the client
 * will ask: an optional capability question, the creation, then the polls. The sleep hook records
 * the requested delay and returns at once, which makes the poll schedule itself testable.
 */
#include "cloud/visual_profile/visual_profile_client.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "fakes/cloud_access/scripted_cloud_access.h"
#include "support/runtime.h"

namespace qv::cloud::visual_profile {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : runtime(1, 1), access(std::make_shared<test::ScriptedCloudAccess>()) {
    access->function_url = "https://cloud.test/functions/v1/visual-profile";
    client.access = access;
    client.sleep = [this](milliseconds d) -> boost::asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
  }
  // The runtime is declared first and so would be destroyed last; shutting it down here stops it
  // while the client and the recorded waits still exist.
  ~ClientTest() override { runtime.shutdown(); }

  Result<std::string> extract(std::optional<std::string> requirements = std::nullopt) {
    return test::run_task(runtime, extract_cloud_draft(client, json::array({{{"assetId", "A"}}}),
                                                       std::move(requirements)));
  }
  std::string error_of(const Result<std::string>& r) {
    return r ? "ok:" + *r : format_app_error(r.error());
  }
  std::vector<json> bodies() {
    std::vector<json> out;
    for (const auto& s : access->sent()) out.push_back(json::parse(s.request.body));
    return out;
  }

  Runtime runtime;
  std::shared_ptr<test::ScriptedCloudAccess> access;
  VisualProfileClient client;
  std::vector<milliseconds> waits;
};

// The delay starts at the poll interval and doubles per failure up to 40 seconds: 5, 10, 20, 40,
// 40. The largest possible count must still give the cap, so the doubling may not overflow.
TEST(ClientOptions, DesignValues) {
  const VisualProfileClientOptions o;
  EXPECT_EQ(o.poll_interval, seconds(5));
  EXPECT_EQ(o.max_wait, std::chrono::minutes(30));
  const milliseconds expected[] = {seconds(5),  seconds(10), seconds(20),
                                   seconds(40), seconds(40), seconds(40)};
  for (std::uint32_t n = 0; n < 6; ++n) EXPECT_EQ(backoff_after(o, n), expected[n]) << n;
  EXPECT_EQ(backoff_after(o, UINT32_MAX), seconds(40));
}

TEST_F(ClientTest, SucceededAtCreateNeedsNoPoll) {
  access->push(200, R"({"status":"succeeded","draft":{"schemaVersion":1,"summary":"s"}})");
  EXPECT_EQ(error_of(extract()), R"(ok:{"schemaVersion":1,"summary":"s"})");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  // Members in byte order, no requirements without text.
  EXPECT_EQ(access->sent()[0].request.body.substr(0, 30), R"({"action":"create","cards":[{")");
  // The key differs between runs, so only its length is checked.
  EXPECT_EQ(sent[0]["idempotencyKey"].get<std::string>().size(), 26u);
  EXPECT_FALSE(sent[0].contains("requirements"));
  EXPECT_EQ(access->sent()[0].label, "云端提炼请求失败");
}

TEST_F(ClientTest, PollsAtOnceThenEveryFiveSecondsAndBacksOff) {
  access->push(200, R"({"status":"queued","job_id":"J"})");
  access->push(200, R"({"status":"running"})");
  access->push(500, "<html>502</html>");
  access->push(502, R"({"error":{"message":"网关"}})");
  access->push(200, "not json");
  // "uploading" counts as still in progress, and the different job_id is ignored: later polls keep
  // asking for "J". As a readable reply it also resets the failure count.
  access->push(200, R"({"status":"uploading","job_id":"other"})");
  access->push(500, "x");
  access->push(200, R"({"status":"succeeded","draft":{"schemaVersion":1}})");
  EXPECT_EQ(error_of(extract("   ")), R"(ok:{"schemaVersion":1})");
  // No wait precedes the first poll. "running" gives 5, the three failed polls give 10, 20 and 40,
  // "uploading" brings back 5, and the next failure starts again at 10.
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(5), seconds(10), seconds(20), seconds(40),
                                              seconds(5), seconds(10)}));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 8u);
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i], (json{{"action", "get"}, {"job_id", "J"}}));
    EXPECT_EQ(access->sent()[i].label, "轮询云端提炼任务失败");
  }
  EXPECT_FALSE(sent[0].contains("inputSchemaVersion"));
}

TEST_F(ClientTest, JobOutcomesAndReplyFailures) {
  struct Case {
    std::vector<std::pair<long, std::string>> replies;
    std::string expected;
  };
  // A failed status on the creation that carries a job_id is still polled, and the message comes
  // from that poll. An empty error object gives an empty message, while an absent one gives the
  // fixed text. A repeated member makes the reply unreadable, and the array form is read by
  // position, with the status first and the draft fourth.
  const Case cases[] = {
      {{{200, R"({"status":"failed","job_id":"J"})"},
        {200, R"({"status":"failed","error":{"message":"坏了"}})"}},
       "cloud: 坏了"},
      {{{200, R"({"status":"queued","job_id":"J"})"}, {200, R"({"status":"failed"})"}},
       "cloud: 云端提炼失败"},
      {{{200, R"({"status":"queued","job_id":"J"})"}, {200, R"({"status":"failed","error":{}})"}},
       "cloud: "},
      {{{200, R"({"status":"queued","job_id":"J"})"}, {200, R"({"status":"cancelled"})"}},
       "cloud: 提炼任务已取消"},
      {{{200, R"({"status":"queued","job_id":"J"})"}, {200, R"({"status":"outcome_unknown"})"}},
       "cloud: 请求已提交模型，但结果状态暂时无法确认"},
      {{{200, R"({"status":"queued","job_id":"J"})"}, {200, R"({"status":""})"}},
       "cloud: 云端提炼任务异常状态: "},
      {{{200, R"({"status":"queued","job_id":"J"})"},
        {200, R"({"status":"succeeded","draft":null})"}},
       "cloud: 云端提炼未返回结果"},
      {{{200, R"({"status":"succeeded","error":{"message":"无稿"}})"}}, "cloud: 无稿"},
      {{{200, R"({"status":"queued"})"}}, "cloud: 云端提炼任务缺少 job_id"},
      {{{500, R"({"error":{"message":"服务错误"}})"}}, "cloud: 服务错误"},
      {{{500, R"({"error":{"code":1}})"}}, "cloud: 云端提炼失败（HTTP 500）"},
      {{{502, "<html>bad gateway</html>"}}, "cloud: 云端提炼失败（HTTP 502）"},
      {{{200, R"([])"}}, "cloud: 解析云端提炼响应失败: "},
      {{{200, R"({"job_id":"J"})"}}, "cloud: 解析云端提炼响应失败: "},
      {{{200, R"({"status":"queued","status":"queued","job_id":"J"})"}},
       "cloud: 解析云端提炼响应失败: "},
      {{{200, R"(["succeeded",null,null,{"schemaVersion":1}])"}}, R"(ok:{"schemaVersion":1})"},
  };
  for (const auto& c : cases) {
    // All cases share one queue, so a reply that one case left unused would be handed to the next.
    for (const auto& [status, body] : c.replies) access->push(status, body);
    const auto got = error_of(extract());
    EXPECT_TRUE(got.starts_with(c.expected)) << got << " / " << c.expected;
    // Expected texts ending in ": " are compared as prefixes only, because details such as the
    // parser's own message may follow.
    if (!c.expected.ends_with(": ")) {
      EXPECT_EQ(got, c.expected);
    }
  }
  EXPECT_EQ(access->unscripted(), 0);
}

TEST_F(ClientTest, LoginFailuresEndPollingAtOnce) {
  access->push(200, R"({"status":"queued","job_id":"J"})");
  access->push(500, "x");
  // This is an error from the access layer, not an HTTP reply. It ends the polling although the
  // 500 before it was retried after 10 seconds.
  access->push(fail(AppError::cloud("请先登录 Quorvelle 账号")));
  EXPECT_EQ(error_of(extract()), "cloud: 请先登录 Quorvelle 账号");
  EXPECT_EQ(waits, std::vector<milliseconds>{seconds(10)});
  // A create failure is never repeated.
  access->push(fail(AppError::cloud("云端提炼请求失败（请求超时）: timeout")));
  EXPECT_EQ(error_of(extract()), "cloud: 云端提炼请求失败（请求超时）: timeout");
  // Three requests belong to the first extraction and one to the second, so the timed-out creation
  // was sent once.
  EXPECT_EQ(access->sent().size(), 4u);
}

TEST_F(ClientTest, AJobThatNeverSettlesIsGivenUp) {
  client.options.max_wait = seconds(12);
  access->push(200, R"({"status":"queued","job_id":"J"})");
  access->set_responder([](const net::CloudRequest&) -> test::ScriptedCloudAccess::Answer {
    return net::CloudResponse{200, R"({"status":"running"})"};
  });
  EXPECT_EQ(error_of(extract()), "cloud: 云端提炼任务超时，请稍后重试");
  // The stubbed sleep lets no real time pass, so the limit is reached through the planned waits: 5
  // + 5 = 10 fits into 12 seconds, a third wait would make 15.
  EXPECT_EQ(waits, (std::vector<milliseconds>{seconds(5), seconds(5)}));
}

TEST_F(ClientTest, RequirementsAskTheCapabilitiesFirst) {
  // The status of a capability reply is not judged; the schema version alone decides.
  access->push(200, R"({"status":"any","input_schema_version":2})");
  access->push(200, R"({"status":"succeeded","draft":{}})");
  // Trimming also removes the ideographic space U+3000. An empty draft object counts as a result,
  // unlike a null draft.
  EXPECT_EQ(error_of(extract("  暖色调\u3000")), "ok:{}");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (json{{"action", "capabilities"}}));
  EXPECT_EQ(access->sent()[0].label, "视觉规范卡片需要新版云服务");
  EXPECT_EQ(sent[1]["requirements"], "暖色调");
  EXPECT_EQ(sent[1]["inputSchemaVersion"], 2);

  const std::pair<std::pair<long, std::string>, const char*> refusals[] = {
      {{200, R"({"status":"ok","input_schema_version":1})"},
       "cloud: 视觉规范卡片需要新版云服务，请更新服务后重试"},
      {{200, R"({"status":"ok","input_schema_version":null})"},
       "cloud: 视觉规范卡片需要新版云服务，请更新服务后重试"},
      {{200, R"({"status":"ok"})"}, "cloud: 视觉规范卡片需要新版云服务，请更新服务后重试"},
      {{400, R"({"error":{"message":"未知 action: capabilities"}})"},
       "cloud: "
       "当前云服务尚不支持文字视觉要求；请先使用纯图片输入或选择已有规范，文字提炼需更新云服务后使"
       "用"},
      {{400, R"({"error":{"message":"Unknown Action"}})"},
       "cloud: "
       "当前云服务尚不支持文字视觉要求；请先使用纯图片输入或选择已有规范，文字提炼需更新云服务后使"
       "用"},
      {{500, "oops"}, "cloud: 云端提炼失败（HTTP 500）"},
  };
  for (const auto& [reply, text] : refusals) {
    // Only the capability reply is queued, so each refusal has to end the extraction before a
    // creation is sent.
    access->push(reply.first, reply.second);
    EXPECT_EQ(error_of(extract("暖")), text);
  }
  access->function_url.reset();
  EXPECT_EQ(error_of(extract()), "cloud: 当前构建未配置 Quorvelle Cloud");
}

}  // namespace
}  // namespace qv::cloud::visual_profile
