/*
 * Checks the lookup that asks the cloud whether a video job already exists for a submission key.
 * An answer must map to a job id, to an empty optional when no id is known, or to an error. The
 * last two must stay distinct: the error text says that the state is unconfirmed and nothing will
 * be generated again.
 */
#include "providers/cloud/job_lookup.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "fakes/cloud_access/scripted_cloud_access.h"

namespace qv::providers::cloud {
namespace {

using test::run_task;

// The HTTP status is judged before the body: 404 means nothing found even if the body carries r9,
// and 500 is an error even if it carries r1. At 200 the body must be readable, so an id without a
// status is refused, while a missing or null id gives the empty result.
TEST(CloudJobLookup, AnswersMapToAnIdNothingOrARefusal) {
  struct Case {
    Result<net::CloudResponse> answer;
    Result<std::optional<std::string>> expected;
  };
  auto none = std::optional<std::string>{};
  auto cloud = [](const char* t) { return std::unexpected(AppError::cloud(t)); };
  const Case cases[] = {
      {net::CloudResponse{404, "<html>not here</html>"}, none},
      {net::CloudResponse{404, R"({"status":"queued","remote_task_id":"r9"})"}, none},
      {net::CloudResponse{200, R"({"status":"uploading"})"}, none},
      {net::CloudResponse{200, R"({"status":"uploading","remote_task_id":null})"}, none},
      {net::CloudResponse{200, R"({"status":"queued","remote_task_id":"r1"})"},
       std::optional<std::string>("r1")},
      {net::CloudResponse{200, R"({"remote_task_id":"r1"})"}, cloud("原视频任务响应无效")},
      {net::CloudResponse{200, "not json"}, cloud("原视频任务响应无效")},
      {net::CloudResponse{500, R"({"status":"queued","remote_task_id":"r1"})"},
       cloud("原视频任务状态尚无法确认，不会重新生成")},
      {net::CloudResponse{409, ""}, cloud("原视频任务状态尚无法确认，不会重新生成")},
      {std::unexpected(AppError::cloud("请先登录 Quorvelle 账号")),
       cloud("请先登录 Quorvelle 账号")},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    auto access = std::make_shared<test::ScriptedCloudAccess>();
    access->push(c.answer);
    GenerateProxyClient client{.access = access};
    auto got = run_task(rt, find_cloud_job_by_key(client, "7", "t1"));
    EXPECT_EQ(got, c.expected);
    ASSERT_EQ(access->sent().size(), 1u);  // one request, never a submission
    EXPECT_EQ(access->sent()[0].label, kLookupLabel);
    EXPECT_EQ(access->sent()[0].request.body,
              R"({"action":"get_by_key","idempotency_key":"video-7-t1"})");
  }
}

TEST(CloudJobLookup, KeyPartsAreInsertedUnchangedAndAnUnconfiguredBuildSendsNothing) {
  EXPECT_EQ(cloud_video_submission_key("01J", "turn-a-b"), "video-01J-turn-a-b");
  Runtime rt(2, 1);
  auto access = std::make_shared<test::ScriptedCloudAccess>();
  // Without a function URL the lookup must fail before sending, hence the empty request log below.
  access->function_url.reset();
  GenerateProxyClient client{.access = access};
  auto got = run_task(rt, find_cloud_job_by_key(client, "7", "t1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(format_app_error(got.error()), "cloud: Cloud 未配置");
  EXPECT_TRUE(access->sent().empty());
}

}  // namespace
}  // namespace qv::providers::cloud
