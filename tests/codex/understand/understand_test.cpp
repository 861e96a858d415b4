/*
 * Checks the understanding call from its public entry point: choosing a provider by id, the codex
 * provider over a fake command line, and the cloud provider over a scripted HTTP proxy. The cloud
 * tests queue replies in the proxy, run one call to its end on the runtime, then compare the
 * answer with the requests the proxy logged and the pauses the call asked for. The call takes its
 * waiting from the settings, so the tests put a recorder there and back-offs of up to 40 s cost no
 * time. The last test puts in a pause that really waits, to show that cancelling the call stops it
 * there.
 */
#include "codex/understand/understand.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codex/understand/understand_reply.h"
#include "common/codex_sandbox.h"
#include "common/generation_host.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"
#include "fakes/understand_proxy/understand_proxy.h"
#include "media/image.h"
#include "support/base64.h"
#include "support/ids.h"
#include "support/runtime.h"

namespace qv::codex::understand {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using test::ProxyStep;

// The understanding call as its callers see it: a provider by id over a fake account whose
// pauses are recorded, not slept.
class CloudUnderstand : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so `pauses` and `mu` go before `rt`. Shutting the
  // runtime down here, while they still exist, keeps a coroutine left on it from using them after
  // they are gone.
  ~CloudUnderstand() override { rt.shutdown(); }

  // Replaces the pause with one that notes its length and returns at once. The length is cut to
  // whole seconds, so 5,400 ms would be noted as 5. The lock is there because the pause runs
  // inside the runtime, not in the test body.
  UnderstandSettings recording_settings() {
    UnderstandSettings s;
    s.pause = [this](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      std::lock_guard lock(mu);
      pauses.push_back(std::chrono::duration_cast<seconds>(wait).count());
      co_return;
    };
    return s;
  }

  // Builds a new provider on each call from whatever `access` points to at that moment, which is
  // how a test switches to another account or proxy between runs. It blocks until the call has
  // ended. The provider check is an EXPECT because an ASSERT cannot be used in a function that
  // returns a value.
  Result<UnderstandOutput> run(UnderstandRequest request,
                               UnderstandOperation op = UnderstandOperation::kCaption) {
    auto provider = understand_image("quorvelle-cloud", access, recording_settings());
    EXPECT_TRUE(provider);
    return test::run_task(rt, (*provider)->understand(op, std::move(request)));
  }

  // The parsed bodies, in the order of the proxy's log. Parsing loses the order of the members and
  // the spacing, so a test of the exact bytes has to read `body` from the requests themselves.
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : proxy.requests()) out.push_back(r.json);
    return out;
  }

  // Must stay declared before `access`, whose initializer asks it for its address.
  test::FakeUnderstandProxy proxy;
  // Held by pointer so that a test can put another account in its place; the next `run` picks it
  // up.
  std::shared_ptr<test::FakeCloudAccess> access =
      std::make_shared<test::FakeCloudAccess>(proxy.base_url());
  Runtime rt{2, 2};
  // Guards the writes to `pauses`. The tests read the list without it, after `run` has returned.
  std::mutex mu;
  // Whole seconds, in the order the pauses were asked for.
  std::vector<long> pauses;
  test::ScratchDir scratch;
};

// A reply to a create. With `std::nullopt` the `job_id` member is left out altogether, which is a
// different reply from one that carries a null `job_id`; the poll table has a case for both.
json created(std::string status, std::optional<std::string> job_id = "job-1") {
  json r = {{"status", std::move(status)}};
  if (job_id) r["job_id"] = *job_id;
  return r;
}
// A reply to a poll: it names no job, since the caller already holds the id from the create.
json status_of(std::string status) { return {{"status", std::move(status)}}; }
// Serves as a reply to a create that settles at once as well as to a poll.
json succeeded(std::string text) { return {{"status", "succeeded"}, {"text", std::move(text)}}; }

// An id is neither trimmed nor folded to lower case, so `Codex` and ` codex` are unknown providers
// and not spellings of `codex`. No id at all and `default` both select codex.
TEST(UnderstandImage, ProviderIdsAreComparedExactly) {
  auto cloud = std::make_shared<test::FakeCloudAccess>("http://127.0.0.1:9");
  // One lookup: the id asked for, whether a cloud account is passed or null, and the result as one
  // text, so that labels and errors share a table.
  struct Case {
    std::optional<std::string> id;
    bool with_cloud;
    std::string want;  // the label, or the error's display text
  };
  // The codex rows differ in whether an account is passed, and codex needs none. A known cloud id
  // without an account gets its own error, not the one for an unknown provider. Unknown ids are
  // echoed unchanged, hence the two spaces before `codex` in one of the texts.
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
    // A view into `c.id`, which lives in the table and so outlasts the call.
    std::optional<std::string_view> id;
    if (c.id) id = *c.id;
    auto p = understand_image(id, c.with_cloud ? cloud : nullptr);
    const std::string got = p ? std::string((*p)->name()) : format_app_error(p.error());
    // The id is printed in quotes so that a leading or trailing space shows in a failure.
    EXPECT_EQ(got, c.want) << (c.id ? "\"" + *c.id + "\"" : "absent");
  }
}

// These texts travel in the `operation` member of the create body, so changing one changes what
// the server receives.
TEST(UnderstandImage, OperationsHaveTheirWireTexts) {
  EXPECT_EQ(operation_wire_text(UnderstandOperation::kCaption), "caption");
  EXPECT_EQ(operation_wire_text(UnderstandOperation::kAutoname), "autoname");
  EXPECT_EQ(operation_wire_text(UnderstandOperation::kClassify), "classify");
}

// The retry pause doubles with the number of failures in a row, counted from 1: 10, 20, then 40,
// where it stays.
TEST(UnderstandImage, TheDesignedPausesAreFiveSecondsAndABackOffCappedAtForty) {
  EXPECT_EQ(kActivePollPause, seconds(5));
  const std::vector<long> want = {10, 20, 40, 40, 40};
  std::vector<long> got;
  for (std::uint32_t n = 1; n <= 5; ++n) got.push_back(poll_retry_pause(n).count());
  EXPECT_EQ(got, want);
  // The largest count must still give the cap: a doubling worked out for the full count before
  // capping it would overflow.
  EXPECT_EQ(poll_retry_pause(UINT32_MAX), seconds(40));
}

// Runs the codex provider against a fake program that prints prepared lines and records how it was
// started.
TEST(UnderstandImage, TheCodexProviderAttachesEveryPictureAndPassesItsOutputThrough) {
  test::CodexSandbox box;
  // The first line supplies the session id and the second the answer. The spaces around the answer
  // must survive, because this provider does not trim.
  box.fake_stdout(
      {R"({"type":"thread.started","thread_id":"th-7"})",
       R"({"type":"item.completed","item":{"type":"agent_message","text":" 一只猫 "}})"});
  Runtime rt{2, 2};
  auto provider = understand_image("codex", nullptr);
  ASSERT_TRUE(provider);
  // A space and a non-ASCII character in the paths show that each path arrives as one unaltered
  // argument.
  const std::vector<fs::path> images = {"/tmp/a.png", "/tmp/b c.jpg", "/tmp/图.webp"};
  auto out = test::run_task(
      rt, (*provider)->understand(UnderstandOperation::kClassify, {"看图", images, "ignored-key"}));
  rt.shutdown();
  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(out->text, " 一只猫 ");
  EXPECT_EQ(out->provider, "codex-cli");
  EXPECT_EQ(out->session_id, "th-7");
  EXPECT_EQ((*provider)->name(), "codex");
  const auto records = box.records();
  ASSERT_EQ(records.size(), 1u);
  // The prompt travels on standard input, so its text does not have to pass through the argument
  // list.
  EXPECT_EQ(records[0]["stdin"], "看图");
  const auto argv = records[0]["argv"].get<std::vector<std::string>>();
  // One flag for each of the three pictures. The last argument being the last path shows that
  // nothing follows the pictures.
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--image"), 3);
  EXPECT_EQ(argv.back(), "/tmp/图.webp");
}

// Compares the raw body, so the order of the members counts: action, idempotency_key, image,
// instruction, operation. A request without pictures still carries `image`, as null, and quotes in
// the instruction are escaped.
TEST_F(CloudUnderstand, TheCreateBodyIsAValueWithItsMembersInByteOrder) {
  proxy.script({ProxyStep::json(succeeded("答案"))});
  auto out = run({"说说\"这\"张", {}, "key-1"}, UnderstandOperation::kAutoname);
  ASSERT_TRUE(out) << format_app_error(out.error());
  EXPECT_EQ(out->text, "答案");
  EXPECT_EQ(out->provider, "quorvelle-cloud");
  EXPECT_FALSE(out->session_id);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"action":"create","idempotency_key":"key-1","image":null,)"
                              R"("instruction":"说说\"这\"张","operation":"autoname"})");
  EXPECT_EQ(requests[0].target,
            "/functions/v1/understand-proxy?forceFunctionRegion=ap-northeast-1");
  EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + test::FakeCloudAccess::kToken);
  // The create was answered with a finished result, so there was no poll and nothing to wait for.
  EXPECT_TRUE(pauses.empty());
}

// The first picture is 4000x100 and the others 64x64, so the size of what was sent tells which one
// was taken. The long side shrinks to 1600, a factor of 0.4, which turns the height of 100 into
// 40.
TEST_F(CloudUnderstand, OnlyTheFirstPictureIsSentScaledAsJpegUnderAFreshKey) {
  const fs::path first =
      test::write_photo(scratch.path() / "wide.png", 4000, 100, 1, test::ImageFormat::Png);
  const fs::path second = test::write_photo(scratch.path() / "b.jpg", 64, 64, 2);
  // One reply for each of the two calls below; both settle at the create, so two requests are
  // logged in all.
  proxy.script({ProxyStep::json(succeeded("x")), ProxyStep::json(succeeded("y"))});
  ASSERT_TRUE(run({"i", {first, second, second}}, UnderstandOperation::kClassify));
  ASSERT_TRUE(run({"i", {first}}, UnderstandOperation::kCaption));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["operation"], "classify");
  EXPECT_EQ(sent[0]["image"]["mime"], "image/jpeg");
  // Two members, `mime` and `base64`, and nothing else about the picture, such as its path.
  EXPECT_EQ(sent[0]["image"].size(), 2u);
  auto jpeg = b64::decode(sent[0]["image"]["base64"].get<std::string>());
  ASSERT_TRUE(jpeg);
  auto picture = media::decode_image_bytes(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(media::sniff_image_format(*jpeg), media::ImageFormat::Jpeg);
  EXPECT_EQ(picture->width(), 1600u);
  EXPECT_EQ(picture->height(), 40u);
  // A fresh ULID for each call without a key of its own.
  const std::string k0 = sent[0]["idempotency_key"], k1 = sent[1]["idempotency_key"];
  EXPECT_TRUE(ids::is_ulid(k0)) << k0;
  EXPECT_TRUE(ids::is_ulid(k1)) << k1;
  EXPECT_NE(k0, k1);
}

TEST_F(CloudUnderstand, FailuresBeforeAnyRequest) {
  // A picture that cannot be read fails with the preparation's text.
  auto missing = run({"i", {scratch.path() / "gone.png"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Cloud);
  // Only the start is compared, since the rest of the text depends on the scratch path and the
  // system.
  EXPECT_TRUE(missing.error().text().starts_with("读取图片 ")) << missing.error().text();
  // A build without cloud configuration.
  access = std::make_shared<test::FakeCloudAccess>("");
  // `run` builds its provider from the account just replaced.
  auto unconfigured = run({"i", {}});
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(format_app_error(unconfigured.error()), "cloud: 当前构建未配置 Quorvelle Cloud");
  // The first call had a working proxy address, so the empty log shows that the picture is read
  // before the create is sent.
  EXPECT_TRUE(proxy.requests().empty());
}

// Each case: the replies in order, then the answer or the error text, the pauses taken and the
// requests sent (the create included).
TEST_F(CloudUnderstand, PollSequences) {
  // One scripted conversation with its expected outcome. `requests` would expose an extra poll or
  // a repeated create even where the answer is right.
  struct Case {
    std::string name;
    std::vector<ProxyStep> steps;
    std::string want;  // the answer, or the error's display text
    std::vector<long> pauses;
    std::size_t requests;
    bool prefix = false;  // `want` is the start of the text (the rest is the socket's)
  };
  // The fallback text when a 403 body yields no message string; two cases share it.
  const std::string http403 = "cloud: 云理解失败（HTTP 403）";
  // A poll follows the create at once, and a pause follows a poll that did not settle. So queued,
  // queued, cancel_requested, running, succeeded makes five requests but three pauses. A reply
  // that could be read resets the back-off: drop, drop, running, drop, 403, 502 gives 10, 20, 5,
  // 10, 20, 40. The same 403 that is retried while polling ends the call when it answers the
  // create.
  std::vector<Case> cases = {
      {"settled at once", {ProxyStep::json(succeeded(" 图 "))}, " 图 ", {}, 1},
      {"active statuses pause 5 s each",
       {ProxyStep::json(created("queued")), ProxyStep::json(status_of("queued")),
        ProxyStep::json(status_of("cancel_requested")), ProxyStep::json(status_of("running")),
        ProxyStep::json(succeeded("好"))},
       "好",
       {5, 5, 5},
       5},
      {"leased and uploading are active too",
       {ProxyStep::json(created("leased")), ProxyStep::json(status_of("leased")),
        ProxyStep::json(status_of("uploading")), ProxyStep::json(succeeded("ok"))},
       "ok",
       {5, 5},
       4},
      {"a failed create with a job id is polled; the first poll decides",
       {ProxyStep::json(created("failed")), ProxyStep::json(succeeded("后来成功"))},
       "后来成功",
       {},
       2},
      {"queued without job id",
       {ProxyStep::json(created("queued", std::nullopt))},
       "cloud: 异步云理解任务缺少 job_id",
       {},
       1},
      {"failed without job id",
       {ProxyStep::json({{"status", "failed"}, {"job_id", nullptr}})},
       "cloud: 异步云理解任务缺少 job_id",
       {},
       1},
      {"succeeded with blank text",
       {ProxyStep::json(succeeded(" \n\u3000"))},
       "cloud: 云理解未返回文本",
       {},
       1},
      {"succeeded with null text and an error",
       {ProxyStep::json({{"status", "succeeded"}, {"text", nullptr}, {"error", "没有文字"}})},
       "cloud: 没有文字",
       {},
       1},
      {"failed with error",
       {ProxyStep::json(created("queued")),
        ProxyStep::json({{"status", "failed"}, {"error", "模型拒绝"}})},
       "cloud: 模型拒绝",
       {},
       2},
      {"failed without error",
       {ProxyStep::json(created("running")), ProxyStep::json(status_of("failed"))},
       "cloud: 云理解失败",
       {},
       2},
      {"cancelled",
       {ProxyStep::json(created("queued")), ProxyStep::json(status_of("cancelled"))},
       "cloud: 云任务已取消",
       {},
       2},
      {"outcome unknown",
       {ProxyStep::json(created("queued")), ProxyStep::json(status_of("outcome_unknown"))},
       "cloud: 请求已提交方舟，但结果状态暂时无法确认",
       {},
       2},
      {"unknown status",
       {ProxyStep::json(created("queued")), ProxyStep::json(status_of("exploded"))},
       "cloud: 云理解任务异常状态: exploded",
       {},
       2},
      {"an unknown status on create is polled",
       {ProxyStep::json(created("Succeeded")), ProxyStep::json(succeeded("p"))},
       "p",
       {},
       2},
      {"transient failures back off 10, 20, 40, 40",
       {ProxyStep::json(created("queued")), ProxyStep::drop(), ProxyStep::drop(), ProxyStep::drop(),
        ProxyStep::drop(), ProxyStep::json(succeeded("终于"))},
       "终于",
       {10, 20, 40, 40},
       6},
      {"a reply read in between resets the back-off",
       {ProxyStep::json(created("queued")), ProxyStep::drop(), ProxyStep::drop(),
        ProxyStep::json(status_of("running")), ProxyStep::drop(),
        ProxyStep::raw(403, R"({"error":{"message":"稍后"}})"),
        ProxyStep::raw(502, "<html>bad gateway</html>"), ProxyStep::json(succeeded("好了"))},
       "好了",
       {10, 20, 5, 10, 20, 40},
       8},
      {"a failure that asks to sign in ends polling",
       {ProxyStep::json(created("queued")), ProxyStep::drop(), ProxyStep::refuse_session(),
        ProxyStep::json(succeeded("never"))},
       std::string("cloud: ") + test::FakeCloudAccess::kSignInText,
       {10},
       3},
      {"create transport failure is never repeated",
       {ProxyStep::drop(), ProxyStep::json(succeeded("x"))},
       "cloud: 云理解请求失败（请求未完成）: ",
       {},
       1,
       true},
      {"HTTP 403 with a message",
       {ProxyStep::raw(403, R"({"error":{"message":"额度不足"}})")},
       "cloud: 额度不足",
       {},
       1},
      {"HTTP 403 whose message is not a string",
       {ProxyStep::raw(403, R"({"error":{"message":{"zh":"额度不足"}}})")},
       http403,
       {},
       1},
      {"HTTP 403 with a body that is not JSON", {ProxyStep::raw(403, "forbidden")}, http403, {}, 1},
      {"an extra key is ignored",
       {ProxyStep::json({{"status", "succeeded"}, {"text", "t"}, {"model", "m"}})},
       "t",
       {},
       1},
      {"white space around the reply",
       {ProxyStep::raw(200, " \n{\"status\":\"succeeded\",\"text\":\"w\"}\r\n\t")},
       "w",
       {},
       1},
  };
  // Not const, because the steps are moved out of the case into the proxy.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new proxy for each case: some scripts leave a reply unused on purpose, such as the one
    // reading `never`, and neither it nor the request log may reach the next case.
    test::FakeUnderstandProxy fresh;
    access = std::make_shared<test::FakeCloudAccess>(fresh.base_url());
    pauses.clear();
    fresh.script(std::move(c.steps));
    auto out = run({"说", {}});
    const std::string got = out ? out->text : format_app_error(out.error());
    if (c.prefix) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(fresh.requests().size(), c.requests);
    // Starts at 1 because request 0 is the create. The later ones must all be polls of the job the
    // create named, which also proves that the create was not sent twice.
    for (std::size_t i = 1; i < fresh.requests().size(); ++i) {
      EXPECT_EQ(fresh.requests()[i].body, R"({"action":"get","job_id":"job-1"})");
    }
  }
}

// Races the call against a caller that gives up once the first pause has begun. The script holds
// one more reply, a success, which would be fetched if the polling went on.
TEST_F(CloudUnderstand, AbandoningTheTaskDuringAPauseStopsThePolling) {
  proxy.script({ProxyStep::json(created("queued")), ProxyStep::json(status_of("running")),
                ProxyStep::json(succeeded("too late"))});
  // Atomic so that the pause can set it and the other branch read it, whichever threads they run
  // on.
  std::atomic<bool> paused{false};
  UnderstandSettings settings;
  // Unlike the recording pause, this one really waits, for an hour, so the test can end soon only
  // if cancellation interrupts the timer.
  settings.pause = [&](std::chrono::milliseconds) -> asio::awaitable<void> {
    paused = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
  };
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // Ends as soon as the pause has been entered. It looks every 5 ms through a timer, which gives
    // the thread back between looks so that the call can proceed.
    auto caller_gives_up = [&]() -> asio::awaitable<void> {
      while (!paused) {
        asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    UnderstandRequest request;
    request.instruction = "说";
    auto understanding =
        cloud_understand(access, UnderstandOperation::kCaption, std::move(request), settings);
    auto giving_up = caller_gives_up();
    // Runs both branches, cancels the one still running when the other completes, and resumes
    // after both have ended. No poll can therefore slip in between this line and the count of
    // requests.
    auto r = co_await (std::move(understanding) || std::move(giving_up));
    // Index 1 is the caller's branch. An answer or an error from the understanding call would give
    // 0.
    co_return r.index() == 1;
  };
  EXPECT_TRUE(test::run_task(rt, race()));
  // The create and one poll; nothing more is sent, and nothing asks the cloud to cancel.
  EXPECT_EQ(proxy.requests().size(), 2u);
}

}  // namespace
}  // namespace qv::codex::understand
