/*
 * Drives call_agent_run_function and upload_to_signed_url against a scripted fake backend and
 * compares the error texts and the requests that reached it. A test queues replies, runs the
 * coroutine to its end through test::run_task, and then reads back what the backend recorded.
 * Replies are used up in the order they were queued, so the calls in a test have to follow the
 * order of its script.
 */
#include "cloud/agent_run/agent_run_client.h"

#include <gtest/gtest.h>

#include "common/error_text.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_backend/agent_run_route.h"
#include "fakes/cloud_backend/cloud_account.h"

namespace qv::cloud {
namespace {

using nlohmann::json;
using test::text_of;

class AgentRunClient : public ::testing::Test {
 protected:
  // Folds the result into one string, "<ok>" for success, so a test can compare either outcome
  // with a single EXPECT_EQ. The default context is the text expected when a reply brings no
  // usable message.
  std::string call_error(json body, std::string context = "读取 Agent Run 失败") {
    auto r = test::run_task(
        rt, call_agent_run_function(std::move(body), *account.auth(), std::move(context)));
    return r ? "<ok>" : text_of(r.error());
  }
  Result<json> call(json body) {
    return test::run_task(rt, call_agent_run_function(std::move(body), *account.auth(), "ctx"));
  }
  std::string upload_error(std::string url) {
    auto r = test::run_task(rt, upload_to_signed_url(account.client(), std::move(url), "{}",
                                                     "application/json", "统一 Agent 输入"));
    return r ? "<ok>" : text_of(r.error());
  }

  // The order matters: account is built from a path inside dir, so dir must stay above it.
  // Destruction runs backwards, the runtime first and the directory last.
  test::ScratchDir dir;
  test::CloudAccount account{dir / "cloud"};
  Runtime rt{1, 1};
};

TEST_F(AgentRunClient, RepliesAndTheirTexts) {
  auto& backend = account.backend();
  // Eight replies for the eight calls below, in the same order. Adding or dropping a call shifts
  // the later expectations onto the wrong replies.
  backend.script(
      test::agent_run_path(),
      {test::agent_error(403, "x"),
       test::ScriptedReply{.status = 403, .body = "<html>no</html>", .content_type = "text/html"},
       test::agent_error(500, std::nullopt),
       test::agent_reply(json{{"error", {{"message", 7}}}}, 400),
       test::ScriptedReply{.status = 200, .body = "<html>"},
       test::ScriptedReply{.status = 200, .body = "null"},
       test::ScriptedReply{.status = 200, .body = "42"},
       test::ScriptedReply{.status = 200, .body = "{\"a\":\"\xff\"}"}});
  EXPECT_EQ(call_error({{"action", "get"}}), "cloud: x");
  EXPECT_EQ(call_error({{"action", "get"}}), "cloud: 读取 Agent Run 失败（HTTP 403）");
  EXPECT_EQ(call_error({{"action", "get"}}, "取消 Agent Run 失败"),
            "cloud: 取消 Agent Run 失败（HTTP 500）");
  // The message in this reply is the number 7, not a string, so it is passed over and the text
  // falls back to the context with the status.
  EXPECT_EQ(call_error({{"action", "get"}}), "cloud: 读取 Agent Run 失败（HTTP 400）");
  EXPECT_TRUE(call_error({{"action", "get"}}).starts_with("cloud: 解析 Agent 响应失败: "));
  // A body of JSON null is a success that holds null, not an error, hence the check of the result
  // before the check of its value.
  auto null_reply = call({{"action", "get"}});
  ASSERT_TRUE(null_reply);
  EXPECT_TRUE(null_reply->is_null());
  EXPECT_EQ(call({{"action", "get"}}).value(), 42);
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(call({{"action", "get"}}).value()["a"], "\xEF\xBF\xBD");

  // What went out: a POST of the sorted body with the session's headers.
  const auto sent = backend.requests_to(test::agent_run_path());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, R"({"action":"get"})");
  EXPECT_TRUE(sent[0].headers.at("authorization").starts_with("Bearer "));
  EXPECT_EQ(sent[0].headers.at("apikey"), "pk-test");
}

TEST_F(AgentRunClient, TransportFailuresCarryTheContextAndNoConfigurationRefuses) {
  account.backend().script(test::agent_run_path(),
                           {test::ScriptedReply{.status = 200, .body = "{}", .cut = true}});
  const auto cut = call_error({{"action", "get"}}, "提交 Agent 结果反馈失败");
  EXPECT_TRUE(cut.starts_with("cloud: 提交 Agent 结果反馈失败（")) << cut;

  AuthClient unconfigured(CloudClient{});
  // The refusal text does not contain the context "c": a client without configuration fails with a
  // text of its own.
  auto r = test::run_task(rt, call_agent_run_function({{"action", "get"}}, unconfigured, "c"));
  EXPECT_EQ(text_of(r.error()), "cloud: Quorvelle Cloud 未配置");
}

TEST_F(AgentRunClient, UploadsGoOnlyToHttpsWithoutAccountHeaders) {
  auto& backend = account.backend();
  EXPECT_EQ(upload_error("http://127.0.0.1/x"), "cloud: 统一 Agent 输入上传地址不安全");
  EXPECT_EQ(upload_error("not a url"), "cloud: 统一 Agent 输入上传地址不安全");
  EXPECT_EQ(upload_error("https:///nohost"), "cloud: 统一 Agent 输入上传地址不安全");
  EXPECT_TRUE(backend.uploads().empty());

  EXPECT_EQ(upload_error(backend.upload_url("manifest")), "<ok>");
  const auto uploads = backend.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  EXPECT_EQ(uploads[0].headers.at("x-upsert"), "true");
  EXPECT_EQ(uploads[0].headers.at("content-type"), "application/json");
  // An agent-run call sends both of these headers. An upload must send neither, because a signed
  // address carries its own permission.
  EXPECT_FALSE(uploads[0].headers.contains("authorization"));
  EXPECT_FALSE(uploads[0].headers.contains("apikey"));

  backend.script_upload("refused", {{.status = 409}});
  EXPECT_EQ(upload_error(backend.upload_url("refused")),
            "cloud: 统一 Agent 输入上传失败（HTTP 409）");
  // Twice: curl sends a request again, once, when a reused connection ends before any answer.
  backend.script_upload("cut", {{.cut_after = 0}, {.cut_after = 0}});
  // No byte of an answer arrives, so there is no status to show; the text goes on after the colon
  // with the transport's detail.
  const std::string cut = upload_error(backend.upload_url("cut"));
  EXPECT_TRUE(cut.starts_with("cloud: 统一 Agent 输入上传失败: ")) << cut;
}

}  // namespace
}  // namespace qv::cloud
