/*
 * Tests picture understanding from the caller's side: a provider is picked by id, given an
 * operation and a request, and its answer or error text is checked along with the traffic it
 * caused. The cloud cases share a fixture: a test queues replies on the fake backend, calls run(),
 * then reads back requests() and the pauses. The pause hook in the settings stands in for waiting,
 * so a polling schedule is compared as a list of seconds. The Codex case runs a faked command and
 * checks what it received. The last test skips the provider and races cloud_understand directly,
 * to see polling end with its task.
 */
#include "understanding/understand.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/codex/codex_sandbox.h"
#include "media/image.h"
#include "support/base64.h"
#include "support/ids.h"
#include "support/runtime.h"
#include "understanding/understand_reply.h"

namespace qv::understanding {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using test::ScriptedReply;

// Both script() and requests() look up the backend by this path. Requests filed under it still
// carry their query string in `target`.
const std::string kUnderstandPath = test::CloudAccount::function_path("understand-proxy");

// Replies of the understanding function on the fake backend.
ScriptedReply reply(const json& body) { return {.body = body.dump()}; }
// The body goes out exactly as given, so a case can send text that is not JSON or that has white
// space around it.
ScriptedReply raw(int status, std::string body) {
  return {.status = status, .body = std::move(body)};
}
// On a poll this costs a back-off pause and another try; on the create it ends the call at once.
ScriptedReply cut() { return {.cut = true}; }
// One refusal makes the client renew its session and send the request again, so a test needs two
// in a row to make a poll fail for good.
ScriptedReply refused() { return {.status = 401, .body = R"({"msg":"Invalid JWT"})"}; }

// The understanding call as its callers see it: a provider by id over the real account client,
// signed in on the fake backend, whose pauses are recorded, not slept.
class CloudUnderstand : public ::testing::Test {
 protected:
  // A destructor's body runs before the members are destroyed. `pauses` and `mu` are declared
  // after `rt` and so go before it; shutting down here comes ahead of both, while the pause hook's
  // targets still exist.
  ~CloudUnderstand() override { rt.shutdown(); }

  // Replies are handed out in the order given, one per request, so this must come before run().
  void script(std::vector<ScriptedReply> replies) {
    account.backend().script(kUnderstandPath, std::move(replies));
  }
  // The record keeps growing over a test; one that calls run() repeatedly has to subtract the
  // earlier count.
  std::vector<test::RecordedRequest> requests() const {
    return account.backend().requests_to(kUnderstandPath);
  }

  // The hook keeps `this`, so the settings must not outlive the fixture. It returns without
  // suspending, which lets a schedule of minutes finish at once.
  UnderstandSettings recording_settings() {
    UnderstandSettings s;
    s.pause = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      // There is no co_await under the lock, so it is released on the thread that took it.
      std::lock_guard lock(mu);
      // The cast drops fractions: a wait of 5500 ms would be recorded as 5.
      pauses.push_back(std::chrono::duration_cast<seconds>(wait).count());
      co_return;
    };
    return s;
  }

  // Builds a new provider from the current `access` on each call and returns once the task is
  // over. Failures of the understanding itself come back in the Result for the test to judge.
  Result<core::generation::UnderstandOutput> run(
      core::generation::UnderstandRequest request,
      UnderstandOperation op = UnderstandOperation::kCaption) {
    auto provider = understand_image("quorvelle-cloud", access, recording_settings());
    EXPECT_TRUE(provider);
    return test::run_task(rt, (*provider)->understand(op, std::move(request)));
  }

  // Parsing is told not to throw: a body that is not JSON becomes a discarded value, so the
  // indices still match those of requests().
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : requests()) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }

  test::ScratchDir scratch;
  // Declared after `scratch`, whose path it needs, and before `access`, which is taken from it. It
  // is mutable because the const helpers above go through backend().
  mutable test::CloudAccount account{scratch.path()};
  // Read by run() at each call, so a test may put a different access here between two calls.
  std::shared_ptr<net::CloudAccess> access = account.access();
  Runtime rt{2, 2};
  std::mutex mu;
  // Whole seconds, in the order the pauses were asked for; the hook writes them under `mu`.
  std::vector<long> pauses;
};

// The default id is the one the poll bodies are later compared with. Passing nullopt leaves the
// key out altogether, which is a different reply from one with a null job_id; the poll table
// covers both.
json created(std::string status, std::optional<std::string> job_id = "job-1") {
  json r = {{"status", std::move(status)}};
  if (job_id) r["job_id"] = *job_id;
  return r;
}
// Carries no job_id: polling goes on with the id from the create reply.
json status_of(std::string status) { return {{"status", std::move(status)}}; }
json succeeded(std::string text) { return {{"status", "succeeded"}, {"text", std::move(text)}}; }

// An absent id and "default" both select codex, while an empty string is an unknown id. Case and
// surrounding spaces count, and the error repeats the id unchanged, spaces included. Only the
// cloud id needs an access; without one it is refused here, before any call is made.
TEST(UnderstandImage, ProviderIdsAreComparedExactly) {
  auto cloud = net::unavailable_cloud_access();
  struct Case {
    std::optional<std::string> id;
    bool with_cloud;
    std::string want;  // the label, or the error's display text
  };
  const Case cases[] = {
      {std::nullopt, true, "codex"},
      {"codex", false, "codex"},
      {"default", true, "codex"},
      {"quorvelle-cloud", true, "quorvelle-cloud"},
      {"quorvelle-cloud", false, "cloud: 账号服务尚未初始化"},
      {"Codex", true, "cloud: 未知理解 provider: Codex"},
      {" codex", true, "cloud: 未知理解 provider:  codex"},
      {"quorvelle-cloud ", true, "cloud: 未知理解 provider: quorvelle-cloud "},
      {"", true, "cloud: 未知理解 provider: "},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> id;
    // The view points into the case's own string, which lives longer than the call.
    if (c.id) id = *c.id;
    auto p = understand_image(id, c.with_cloud ? cloud : nullptr);
    const std::string got = p ? std::string((*p)->name()) : format_app_error(p.error());
    EXPECT_EQ(got, c.want) << (c.id ? "\"" + *c.id + "\"" : "absent");
  }
}

TEST(UnderstandImage, OperationsHaveTheirWireTexts) {
  EXPECT_EQ(operation_wire_text(UnderstandOperation::kCaption), "caption");
  EXPECT_EQ(operation_wire_text(UnderstandOperation::kAutoname), "autoname");
  EXPECT_EQ(operation_wire_text(UnderstandOperation::kClassify), "classify");
}

// The argument is the number of failures in a row, counted from 1. The pause doubles from 10 s:
// 10, 20, 40, and the fourth would be 80 but is held at 40.
TEST(UnderstandImage, TheDesignedPausesAreFiveSecondsAndABackOffCappedAtForty) {
  EXPECT_EQ(kActivePollPause, seconds(5));
  const std::vector<long> want = {10, 20, 40, 40, 40};
  std::vector<long> got;
  for (std::uint32_t n = 1; n <= 5; ++n) got.push_back(poll_retry_pause(n).count());
  EXPECT_EQ(got, want);
  // The largest count must still give the cap, so the doubling may not overflow or wrap to a short
  // pause.
  EXPECT_EQ(poll_retry_pause(UINT32_MAX), seconds(40));
}

TEST(UnderstandImage, TheCodexProviderAttachesEveryPictureAndPassesItsOutputThrough) {
  test::CodexSandbox box;
  // The first event supplies the session id, the second the answer, whose surrounding spaces must
  // survive.
  box.fake_stdout(
      {R"({"type":"thread.started","thread_id":"th-7"})",
       R"({"type":"item.completed","item":{"type":"agent_message","text":" 一只猫 "}})"});
  Runtime rt{2, 2};
  auto provider = understand_image("codex", nullptr);
  ASSERT_TRUE(provider);
  // The test does not create these files; it only checks how their paths are passed on. The space
  // and the non-ASCII name must each arrive as part of one argument.
  const std::vector<fs::path> images = {"/tmp/a.png", "/tmp/b c.jpg", "/tmp/图.webp"};
  auto out = test::run_task(
      rt, (*provider)->understand(UnderstandOperation::kClassify, {"看图", images, "ignored-key"}));
  // Comes before the ASSERT, which would leave the test early on a failure and skip the shutdown.
  rt.shutdown();
  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(out->text, " 一只猫 ");
  // The label in the output differs from the provider's name(), which is "codex".
  EXPECT_EQ(out->provider, "codex-cli");
  EXPECT_EQ(out->session_id, "th-7");
  EXPECT_EQ((*provider)->name(), "codex");
  const auto records = box.records();
  ASSERT_EQ(records.size(), 1u);
  // The instruction travels over standard input, while the pictures go on the command line, one
  // --image for each.
  EXPECT_EQ(records[0]["stdin"], "看图");
  const auto argv = records[0]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--image"), 3);
  EXPECT_EQ(argv.back(), "/tmp/图.webp");
}

// With no picture, `image` is sent as null, not left out. The reply to the create is already
// final, so there is neither a poll nor a pause.
TEST_F(CloudUnderstand, TheCreateBodyIsAValueWithItsMembersInByteOrder) {
  script({reply(succeeded("答案"))});
  auto out = run({"说说\"这\"张", {}, "key-1"}, UnderstandOperation::kAutoname);
  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(out->text, "答案");
  EXPECT_EQ(out->provider, "quorvelle-cloud");
  EXPECT_FALSE(out->session_id);
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as raw text, not parsed, so the order of the keys and the escaping of the quotes
  // count too.
  EXPECT_EQ(sent[0].body, R"({"action":"create","idempotency_key":"key-1","image":null,)"
                          R"("instruction":"说说\"这\"张","operation":"autoname"})");
  EXPECT_EQ(sent[0].target, "/functions/v1/understand-proxy?forceFunctionRegion=ap-northeast-1");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + account.backend().last_access_token());
  EXPECT_TRUE(pauses.empty());
}

TEST_F(CloudUnderstand, OnlyTheFirstPictureIsSentScaledAsJpegUnderAFreshKey) {
  // A PNG source shows that the picture is really encoded again: what is sent must be JPEG.
  const fs::path first =
      test::write_photo(scratch.path() / "wide.png", 4000, 100, 1, test::ImageFormat::Png);
  const fs::path second = test::write_photo(scratch.path() / "b.jpg", 64, 64, 2);
  script({reply(succeeded("x")), reply(succeeded("y"))});
  // The third member of the request, the caller's key, is left out here, so the provider has to
  // make one.
  ASSERT_TRUE(run({"i", {first, second, second}}, UnderstandOperation::kClassify));
  ASSERT_TRUE(run({"i", {first}}, UnderstandOperation::kCaption));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["operation"], "classify");
  EXPECT_EQ(sent[0]["image"]["mime"], "image/jpeg");
  // Just `mime` and `base64`, for a single picture, although three were given.
  EXPECT_EQ(sent[0]["image"].size(), 2u);
  auto jpeg = b64::decode(sent[0]["image"]["base64"].get<std::string>());
  ASSERT_TRUE(jpeg);
  auto picture = media::decode_image_bytes(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(media::sniff_image_format(*jpeg), media::ImageFormat::Jpeg);
  // The long side is brought down to 1600 and the ratio kept: 1600 / 4000 = 0.4, and 100 * 0.4 =
  // 40.
  EXPECT_EQ(picture->width(), 1600u);
  EXPECT_EQ(picture->height(), 40u);
  // A fresh ULID for each call without a key of its own.
  const std::string k0 = sent[0]["idempotency_key"], k1 = sent[1]["idempotency_key"];
  EXPECT_TRUE(ids::is_ulid(k0)) << k0;
  EXPECT_TRUE(ids::is_ulid(k1)) << k1;
  EXPECT_NE(k0, k1);
}

// No replies are scripted, because neither call may reach the backend. The unreadable file is
// still reported as a Cloud error.
TEST_F(CloudUnderstand, FailuresBeforeAnyRequest) {
  // A picture that cannot be read fails with the preparation's text.
  auto missing = run({"i", {scratch.path() / "gone.png"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Cloud);
  EXPECT_TRUE(missing.error().text().starts_with("读取图片 ")) << missing.error().text();
  // A build without cloud configuration.
  access = net::unavailable_cloud_access();
  // The provider is handed out all the same, as run() expects; it is the call that fails. A null
  // access, by contrast, is refused when the provider is chosen.
  auto unconfigured = run({"i", {}});
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(format_app_error(unconfigured.error()), "cloud: 当前构建未配置 Quorvelle Cloud");
  EXPECT_TRUE(requests().empty());
}

// Each case: the replies in order, then the answer or the error text, the pauses taken and the
// requests sent (the create included).
TEST_F(CloudUnderstand, PollSequences) {
  struct Case {
    std::string name;
    std::vector<ScriptedReply> steps;
    std::string want;  // the answer, or the error's display text
    std::vector<long> pauses;
    std::size_t requests;
    bool prefix = false;  // `want` is the start of the text (the rest is the socket's)
  };
  // The fallback text when the body of a refused create yields no message string; it names the
  // status instead.
  const std::string http403 = "cloud: 云理解失败（HTTP 403）";
  // The first poll follows the create without a pause. After that an active status costs 5 s and a
  // failed poll costs the back-off, which starts again once a reply is read: queued, cut (10), cut
  // (20), running (5), cut (10), 403 (20), 502 (40), done, making 8 requests. An HTTP 403
  // therefore ends a create but only delays a poll. A status unknown on the create is polled,
  // while on a poll it is an error.
  std::vector<Case> cases = {
      {"settled at once", {reply(succeeded(" 图 "))}, " 图 ", {}, 1},
      {"active statuses pause 5 s each",
       {reply(created("queued")), reply(status_of("queued")), reply(status_of("cancel_requested")),
        reply(status_of("running")), reply(succeeded("好"))},
       "好",
       {5, 5, 5},
       5},
      {"leased and uploading are active too",
       {reply(created("leased")), reply(status_of("leased")), reply(status_of("uploading")),
        reply(succeeded("ok"))},
       "ok",
       {5, 5},
       4},
      {"a failed create with a job id is polled; the first poll decides",
       {reply(created("failed")), reply(succeeded("后来成功"))},
       "后来成功",
       {},
       2},
      {"queued without job id",
       {reply(created("queued", std::nullopt))},
       "cloud: 异步云理解任务缺少 job_id",
       {},
       1},
      {"failed without job id",
       {reply({{"status", "failed"}, {"job_id", nullptr}})},
       "cloud: 异步云理解任务缺少 job_id",
       {},
       1},
      {"succeeded with blank text",
       {reply(succeeded(" \n\u3000"))},
       "cloud: 云理解未返回文本",
       {},
       1},
      {"succeeded with null text and an error",
       {reply({{"status", "succeeded"}, {"text", nullptr}, {"error", "没有文字"}})},
       "cloud: 没有文字",
       {},
       1},
      {"failed with error",
       {reply(created("queued")), reply({{"status", "failed"}, {"error", "模型拒绝"}})},
       "cloud: 模型拒绝",
       {},
       2},
      {"failed without error",
       {reply(created("running")), reply(status_of("failed"))},
       "cloud: 云理解失败",
       {},
       2},
      {"cancelled",
       {reply(created("queued")), reply(status_of("cancelled"))},
       "cloud: 云任务已取消",
       {},
       2},
      {"outcome unknown",
       {reply(created("queued")), reply(status_of("outcome_unknown"))},
       "cloud: 请求已提交方舟，但结果状态暂时无法确认",
       {},
       2},
      {"unknown status",
       {reply(created("queued")), reply(status_of("exploded"))},
       "cloud: 云理解任务异常状态: exploded",
       {},
       2},
      {"an unknown status on create is polled",
       {reply(created("Succeeded")), reply(succeeded("p"))},
       "p",
       {},
       2},
      {"transient failures back off 10, 20, 40, 40",
       {reply(created("queued")), cut(), cut(), cut(), cut(), reply(succeeded("终于"))},
       "终于",
       {10, 20, 40, 40},
       6},
      {"a reply read in between resets the back-off",
       {reply(created("queued")), cut(), cut(), reply(status_of("running")), cut(),
        raw(403, R"({"error":{"message":"稍后"}})"), raw(502, "<html>bad gateway</html>"),
        reply(succeeded("好了"))},
       "好了",
       {10, 20, 5, 10, 20, 40},
       8},
      {"create transport failure is never repeated",
       {cut()},
       "cloud: 云理解请求失败（请求未完成）: ",
       {},
       1,
       true},
      {"HTTP 403 with a message",
       {raw(403, R"({"error":{"message":"额度不足"}})")},
       "cloud: 额度不足",
       {},
       1},
      {"HTTP 403 whose message is not a string",
       {raw(403, R"({"error":{"message":{"zh":"额度不足"}}})")},
       http403,
       {},
       1},
      {"HTTP 403 with a body that is not JSON", {raw(403, "forbidden")}, http403, {}, 1},
      {"an extra key is ignored",
       {reply({{"status", "succeeded"}, {"text", "t"}, {"model", "m"}})},
       "t",
       {},
       1},
      {"white space around the reply",
       {raw(200, " \n{\"status\":\"succeeded\",\"text\":\"w\"}\r\n\t")},
       "w",
       {},
       1},
  };
  // Not const, because the steps are moved out of each case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = requests().size();
    pauses.clear();
    script(std::move(c.steps));
    auto out = run({"说", {}});
    const std::string got = out ? out->text : format_app_error(out.error());
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(pauses, c.pauses);
    const auto sent = requests();
    ASSERT_EQ(sent.size() - before, c.requests);
    // Starts past the create, so a case with one request compares nothing here. With 5 earlier
    // requests and 2 new ones, only index 6 is checked.
    for (std::size_t i = before + 1; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].body, R"({"action":"get","job_id":"job-1"})");
    }
  }
}

// A poll refused twice (once more after the session was renewed) is a lost sign-in: polling
// ends with it, and nothing is sent afterwards.
TEST_F(CloudUnderstand, ASessionRefusedAfterItsRenewalEndsPolling) {
  // The cut poll is retried after a pause; the next is refused, the session renewed and the poll
  // repeated, then refused again. That makes four requests, and the fifth reply must stay unused.
  script({reply(created("queued")), cut(), refused(), refused(), reply(succeeded("never"))});
  auto out = run({"说", {}});
  ASSERT_FALSE(out);
  EXPECT_EQ(format_app_error(out.error()), "cloud: 登录已失效，请重新登录");
  // Only the cut poll costs a pause; the refusals add none.
  EXPECT_EQ(pauses, (std::vector<long>{10}));
  EXPECT_EQ(requests().size(), 4u);
  EXPECT_EQ(account.backend().requests_to("/auth/v1/token").size(), 2u);  // sign-in, renewal
}

TEST_F(CloudUnderstand, AbandoningTheTaskDuringAPauseStopsThePolling) {
  script({reply(created("queued")), reply(status_of("running")), reply(succeeded("too late"))});
  // Atomic because the hook and the waiting coroutine may run on different threads of the runtime.
  std::atomic<bool> paused{false};
  UnderstandSettings settings;
  // Raises the flag first, then waits far longer than the test should last, so only cancellation
  // can end this pause. It is reached after the "running" reply, since the first poll comes
  // without a pause.
  settings.pause = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
    paused = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  };
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // Finishes soon after the pause has begun, so the task is abandoned inside it and not before.
    auto caller_gives_up = [&]() -> asio::awaitable<void> {
      while (!paused) {
        asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    core::generation::UnderstandRequest request;
    request.instruction = "说";
    auto understanding =
        cloud_understand(access, UnderstandOperation::kCaption, std::move(request), settings);
    auto giving_up = caller_gives_up();
    // The operator cancels the side that lost and waits for it to end, so the cancellation has to
    // get through the pause's timer. The index tells who finished first: 0 the understanding, 1
    // the caller giving up.
    auto r = co_await (std::move(understanding) || std::move(giving_up));
    co_return r.index() == 1;
  };
  EXPECT_TRUE(test::run_task(rt, race()));
  // The create and one poll; nothing more is sent, and nothing asks the cloud to cancel.
  EXPECT_EQ(requests().size(), 2u);
}

}  // namespace
}  // namespace qv::understanding
