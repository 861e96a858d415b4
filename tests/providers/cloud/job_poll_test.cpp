/*
 * Drives cloud jobs from the first poll to a checked file on disk. Job answers come from a
 * ScriptedCloudAccess, or in one test from an account on a fake backend, while result files come
 * over HTTPS from a local server, so the two routes can be checked apart. The fixture replaces the
 * client's sleep with a recorder: waits take no time and their lengths become test data. A poll
 * yields a folder with the result file, or an error whose text is checked. Failed or dropped
 * downloads must leave the fixture's temp root empty.
 */
#include "providers/cloud/job_poll.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "db/database.h"
#include "fakes/cloud_access/scripted_cloud_access.h"
#include "fakes/cloud_backend/cloud_account.h"
#include "fakes/cloud_backend/cloud_backend.h"
#include "fakes/https_server.h"
#include "support/ids.h"

namespace qv::providers::cloud {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeHttpsServer;
using test::FakeResponse;
using test::run_task;
using test::sha256_hex;

std::string answer(std::string_view status,
                   const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json body = extra;
  // Set after the copy of extra, so this status wins over one given there.
  body["status"] = status;
  return body.dump();
}

using test::read_file;

// Shared setup for polling and downloading. A test queues job answers on access_, puts files on
// server_ with serve(), then calls poll() or download(), which block until the coroutine has
// finished on rt_. Answers must be queued before the call, in the order the client will ask for
// them.
class CloudPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate has to exist before the server can start with it, which is why server_ is an
    // optional filled in here. The client then gets the same self-signed certificate as an extra
    // CA, so its downloads can verify this server.
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "cert.key");
    server_.emplace(dir_ / "cert.pem", dir_ / "cert.key");
    fs::create_directories(dir_ / "tmp");
    client_.access = access_;
    client_.extra_ca_file = dir_ / "cert.pem";
    client_.temp_root = dir_ / "tmp";
    // Records the wait and returns at once, so a backoff of minutes runs instantly. The cast to
    // whole seconds drops fractions: a wait of 1500 ms would be recorded as 1.
    client_.sleep = [this](milliseconds d) -> boost::asio::awaitable<void> {
      std::lock_guard lock(mu_);
      waits_.push_back(std::chrono::duration_cast<seconds>(d).count());
      co_return;
    };
  }

  // Serves `bytes` at `path` and describes it as the artifact of a settled job.
  nlohmann::json serve(const std::string& path, std::string bytes, std::string mime = "image/png") {
    // Size and digest are taken here, before the body is moved into the server's response below.
    nlohmann::json artifact = {{"url", server_->base_url() + path},
                               {"mime", mime},
                               {"bytes", bytes.size()},
                               {"sha256", sha256_hex(bytes)}};
    server_->set(path, FakeResponse{.body = std::move(bytes)});
    return artifact;
  }

  Result<CloudDownload> poll(std::string job = "J") {
    return run_task(rt_, poll_cloud_job(client_, "https://cloud.test/fn", std::move(job)));
  }
  Result<CloudDownload> download(CloudArtifact a, std::string name = "J") {
    return run_task(rt_, download_cloud_result(client_, std::move(a), std::move(name)));
  }
  // Copies under the lock, since the recorder runs on the runtime's threads while the test reads
  // from its own. The list grows over the whole test and is not cleared between polls.
  std::vector<long> waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<fs::path> temp_entries() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) out.push_back(e.path());
    return out;
  }

  // Declared first and so destroyed last, after the server and the client that use paths inside
  // it.
  test::ScratchDir dir_;
  std::optional<FakeHttpsServer> server_;
  std::shared_ptr<test::ScriptedCloudAccess> access_ =
      std::make_shared<test::ScriptedCloudAccess>();
  GenerateProxyClient client_;
  Runtime rt_{2, 1};
  std::mutex mu_;
  std::vector<long> waits_;
};

TEST_F(CloudPollTest, FollowsAJobToItsVerifiedImageAndAcknowledgesIt) {
  auto artifact = serve("/a/result", "PNGDATA-1234");
  // Three unfinished answers give three waits of 5 s, and the fourth "get" finds the job settled.
  // With the acknowledgement that makes five requests, so sent[4] below is the acknowledgement.
  for (int i = 0; i < 3; ++i) access_->push(200, answer("running"));
  access_->push(200, answer("succeeded", {{"artifact", artifact}}));
  access_->push(200, "");  // the acknowledgement's answer is never read

  auto got = poll("J");
  ASSERT_TRUE(got) << format_app_error(got.error());
  EXPECT_EQ(waits(), (std::vector<long>{5, 5, 5}));  // the first "get" goes out at once
  EXPECT_EQ(access_->actions(),
            (std::vector<std::string>{"get", "get", "get", "get", "artifact_received"}));
  auto sent = access_->sent();
  EXPECT_EQ(sent[0].request.body, R"({"action":"get","job_id":"J"})");
  EXPECT_EQ(sent[0].label, kPollLabel);
  EXPECT_EQ(sent[4].label, kAcknowledgeLabel);

  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0], got->folder / "result-J.png");
  EXPECT_EQ(read_file(got->files[0]), "PNGDATA-1234");
  auto folder = got->folder.filename().string();
  // ASSERT guards the substr(16) below: the prefix is 16 characters long, and what follows it must
  // be a ULID.
  ASSERT_TRUE(folder.starts_with("quorvelle-cloud-")) << folder;
  EXPECT_TRUE(ids::is_ulid(folder.substr(16))) << folder;
  EXPECT_EQ(std::distance(fs::directory_iterator(got->folder), {}), 1);  // no part file left
}

// Through the account's signed door against the fake backend: error pages, a body cut off and
// a status without a message are passing failures with growing waits; a refused token is renewed
// and resent without a wait; a readable answer starts the waits again from 10 s.
TEST_F(CloudPollTest, PassingFailuresBackOffWithoutEndAndAReadAnswerResetsTheWait) {
  test::CloudAccount account(dir_ / "account");
  client_.access = account.access();
  const std::string proxy = test::CloudAccount::function_path("generate-proxy");
  // Traced through the waits below: 500, 502, the cut body and the second 500 wait 10, 20, 40 and
  // 40, so the fourth failure does not double to 80. The queued answer waits the normal 5. The 401
  // adds no wait, then 503 and 404 start again at 10 and 20, and "failed" ends the poll. That is
  // nine requests and seven waits.
  account.backend().script(
      proxy, {{.status = 500, .body = "<html>oops</html>", .content_type = "text/html"},
              {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
              {.cut = true},
              {.status = 500, .body = "{}"},
              {.body = answer("queued")},
              {.status = 401, .body = R"({"msg":"Invalid JWT"})"},
              {.status = 503, .body = ""},
              {.status = 404, .body = R"({"error":{"message":"job busy"}})"},
              {.body = answer("failed", {{"error", {{"message", "额度不足"}}}})}});

  auto got = run_task(rt_, poll_cloud_job(client_, account.backend().base_url() + proxy, "J"));
  ASSERT_FALSE(got);
  EXPECT_EQ(format_app_error(got.error()), "cloud: 额度不足");
  EXPECT_EQ(waits(), (std::vector<long>{10, 20, 40, 40, 5, 10, 20}));
  EXPECT_EQ(account.backend().requests_to(proxy).size(), 9u);
  // One renewal at sign-in, one for the refused token.
  EXPECT_EQ(account.backend().requests_to("/auth/v1/token").size(), 2u);
}

// A login-related word alone does not end the polling: the failures to reach or pass the login
// service contain 登录 too, yet the client must go on. The last row is a 200 whose repeated status
// makes it unreadable, which counts as a passing failure as well.
TEST_F(CloudPollTest, OnlyALostSignInOrALoginMessageEndsThePolling) {
  struct Case {
    Result<net::CloudResponse> failure;
    bool ends;
  };
  const Case cases[] = {
      {std::unexpected(AppError::cloud("请先登录 Quorvelle 账号")), true},
      {std::unexpected(AppError::cloud("登录已失效，请重新登录")), true},
      {net::CloudResponse{403, R"({"error":{"message":"请先登录后再试"}})"}, true},
      // An offline start: the session renewal cannot reach the login service. The paid job
      // must survive it.
      {std::unexpected(AppError::cloud("连接登录服务失败: 连接未建立")), false},
      {std::unexpected(AppError::cloud("登录验证失败（HTTP 502 Bad Gateway）")), false},
      {std::unexpected(AppError::cloud("轮询云任务失败（请求超时）: timed out")), false},
      {net::CloudResponse{200, R"({"status":"queued","status":"queued"})"}, false},
  };
  for (const auto& c : cases) {
    // Replaced for each case because a case that ends at once leaves its second answer unused, and
    // the next case would otherwise receive it.
    access_ = std::make_shared<test::ScriptedCloudAccess>();
    client_.access = access_;
    access_->push(c.failure);
    // Ends the polling for cases that survive the failure. Its text and a count of two requests
    // prove that the client asked again.
    access_->push(200, answer("cancelled"));
    auto got = poll();
    ASSERT_FALSE(got);
    auto text = format_app_error(got.error());
    if (c.ends) {
      EXPECT_EQ(access_->sent().size(), 1u) << text;
      EXPECT_NE(text.find("登录"), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, "cloud: 云任务已取消");
      EXPECT_EQ(access_->sent().size(), 2u) << text;
    }
  }
}

// A message sent by the cloud replaces the built-in text, as the two cancelled rows show.
// settlement_pending is handled like succeeded, so it also needs an artifact. A status the client
// does not know ends the poll with its name in the text instead of being polled on.
TEST_F(CloudPollTest, SettledStatesEndWithTheirTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {answer("succeeded"), "cloud: 云任务成功但缺少下载产物"},
      {answer("settlement_pending"), "cloud: 云任务成功但缺少下载产物"},
      {answer("failed"), "cloud: 云生成失败"},
      {answer("artifact_expired"), "cloud: 云生成失败"},
      {answer("cancelled"), "cloud: 云任务已取消"},
      {answer("outcome_unknown"), "cloud: 请求已提交方舟，但结果状态暂时无法确认"},
      {answer("cancelled", {{"error", {{"message", "用户取消"}}}}), "cloud: 用户取消"},
      {answer("paused"), "cloud: 云任务异常状态: paused"},
  };
  for (const auto& [body, text] : cases) {
    // One answer for each poll: a state that failed to end the poll would send a second request
    // with nothing queued for it.
    access_->push(200, body);
    auto got = poll();
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(format_app_error(got.error()), text) << body;
  }
  // Covers all the polls above: a job that is already settled is reported without a single wait.
  EXPECT_TRUE(waits().empty());
}

TEST_F(CloudPollTest, AFollowedUploadIsAbandoned) {
  access_->push(200, answer("uploading"));
  access_->push(200, answer("queued"));  // abandon: the job carries on
  access_->push(200, answer("uploading"));
  access_->push(200, answer("failed"));  // abandon: the job ended
  // The first abandonment answers "queued", so the client waits 1 s and asks again. It sees
  // "uploading" once more, and the second abandonment answers "failed", which ends the poll with
  // the text about the interrupted upload.
  auto got = poll();
  ASSERT_FALSE(got);
  EXPECT_EQ(format_app_error(got.error()),
            "cloud: 视频参考上传中断，原任务已结束并释放预留积分；请重新发起生成");
  EXPECT_EQ(access_->actions(), (std::vector<std::string>{"get", "abandon_video_upload", "get",
                                                          "abandon_video_upload"}));
  // The abandonment carries the video request label, not the poll label, although the poll sends
  // it.
  EXPECT_EQ(access_->sent()[1].label, kVideoRequestLabel);
  EXPECT_EQ(waits(), (std::vector<long>{1}));

  // A failed abandonment is not retried.
  access_->push(200, answer("uploading"));
  access_->push(500, "{}");
  got = poll();
  ASSERT_FALSE(got);
  EXPECT_EQ(format_app_error(got.error()), "cloud: 云视频请求失败");
}

TEST_F(CloudPollTest, VideoResultsWaitForTheLibraryToAcknowledge) {
  auto video = serve("/v.mp4", std::string(300, 'v'), "video/mp4");
  // settlement_pending is enough to start the download once an artifact is present. For a video
  // the log holds only the "get", while an image is acknowledged by the poll itself.
  access_->push(200, answer("settlement_pending", {{"artifact", video}}));
  auto got = poll("vid-1");
  ASSERT_TRUE(got) << format_app_error(got.error());
  EXPECT_EQ(got->files[0].filename(), "result-vid-1.mp4");
  EXPECT_EQ(access_->actions(), (std::vector<std::string>{"get"}));

  // An image acknowledgement that cannot be delivered changes nothing.
  auto image = serve("/i.webp", "webp!", "image/webp");
  access_->push(200, answer("succeeded", {{"artifact", image}}));
  access_->push(std::unexpected(AppError::cloud("确认云图片接收失败（请求未完成）: reset")));
  got = poll("img");
  ASSERT_TRUE(got) << format_app_error(got.error());
  EXPECT_EQ(got->files[0].filename(), "result-img.webp");
}

// The id goes to the cloud unchanged, because the job is looked up by it, but passes through the
// name filter before it becomes part of a path. The six dots and slashes of "../../" turn into six
// underscores, so the file stays directly inside its folder.
TEST_F(CloudPollTest, AJobIdCannotSteerTheResultPath) {
  auto artifact = serve("/x", "abc");
  access_->push(200, answer("succeeded", {{"artifact", artifact}}));
  access_->push(200, "");
  auto got = poll("../../escape");
  ASSERT_TRUE(got) << format_app_error(got.error());
  EXPECT_EQ(got->files[0], got->folder / "result-______escape.png");
  EXPECT_EQ(access_->sent()[0].request.body, R"({"action":"get","job_id":"../../escape"})");
}

TEST_F(CloudPollTest, DownloadsAreCheckedBeforeAndAfterTheTransfer) {
  const std::string body = "0123456789";
  const std::string digest = sha256_hex(body);
  server_->set("/ok", FakeResponse{.body = body});
  server_->set("/gone", FakeResponse{.status = 404, .body = "nope"});
  // The body breaks off after 4 of its 10 bytes, which must be reported as a read failure and not
  // as a size mismatch.
  server_->set("/cut", FakeResponse{.body = body, .break_after = 4});
  server_->set("/to-http",
               FakeResponse{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/ok"}}});
  const std::string base = server_->base_url();
  auto upper = digest;
  for (auto& c : upper) c = char(std::toupper(c));
  auto bad = digest;
  // Changes one digit and keeps 64 valid hex digits, so this digest passes the format check and
  // fails only against the downloaded bytes.
  bad[0] = bad[0] == '0' ? '1' : '0';

  struct Case {
    CloudArtifact artifact;
    std::optional<std::string> error;  // none: the file is written
  };
  // The real body has 10 bytes. Declaring 9 fails as too much data, declaring 11 as a size
  // mismatch at the end. Zero bytes, or 20,971,521 for an image, one over the limit, are refused
  // as invalid sizes. An upper-case digest is accepted, but an upper-case "HTTPS" scheme is not.
  const Case cases[] = {
      {{base + "/ok", "image/jpeg", 10, digest}, std::nullopt},
      {{base + "/ok", "image/jpeg", 10, upper}, std::nullopt},
      {{"http://127.0.0.1/ok", "image/jpeg", 10, digest}, "cloud: 云图片下载地址不安全"},
      {{"HTTPS://127.0.0.1/ok", "image/jpeg", 10, digest}, "cloud: 云图片下载地址不安全"},
      {{base + "/ok", "image/jpeg", 0, digest}, "cloud: 云图片大小无效"},
      {{base + "/ok", "image/png", 20'971'521, digest}, "cloud: 云图片大小无效"},
      {{base + "/ok", "image/jpeg", 10, digest.substr(1)}, "cloud: 云图片校验信息无效"},
      {{base + "/ok", "image/jpeg", 9, digest}, "cloud: 云产物超出声明大小"},
      {{base + "/ok", "image/jpeg", 11, digest}, "cloud: 云图片大小校验失败"},
      {{base + "/ok", "image/jpeg", 10, bad}, "cloud: 云图片完整性校验失败"},
      {{base + "/ok", "image/jpg", 10, digest}, "cloud: 云图片格式无效"},
      {{base + "/gone", "image/jpeg", 10, digest}, "cloud: 下载云图片失败（HTTP 404）"},
      {{base + "/cut", "image/jpeg", 10, digest}, "cloud: 读取云产物失败"},
  };
  for (const auto& c : cases) {
    auto got = download(c.artifact);
    if (c.error) {
      ASSERT_FALSE(got) << *c.error;
      EXPECT_EQ(format_app_error(got.error()), *c.error);
      EXPECT_TRUE(temp_entries().empty()) << *c.error;  // nothing left behind
    } else {
      ASSERT_TRUE(got) << format_app_error(got.error());
      EXPECT_EQ(read_file(got->files[0]), body);
      EXPECT_EQ(got->files[0].filename(), "result-J.jpg");
      // Removes the good result so that the empty-root check of the following failure cases sees
      // only what those cases leave.
      fs::remove_all(got->folder);
    }
  }
  // A redirect away from https is refused as a transfer failure.
  auto redirected = download({base + "/to-http", "image/jpeg", 10, digest});
  ASSERT_FALSE(redirected);
  // Only the start of the text is compared; the part after the colon describes the transfer error
  // and is not fixed here.
  EXPECT_TRUE(format_app_error(redirected.error()).starts_with("cloud: 下载云图片失败: "))
      << format_app_error(redirected.error());
  // A 20 MiB + 1 byte video is within its own limit (refused later, by its digest).
  EXPECT_EQ(format_app_error(download({base + "/ok", "video/mp4", 20'971'521, digest}).error()),
            "cloud: 云图片大小校验失败");
}

TEST_F(CloudPollTest, NoAccountHeaderGoesToTheArtifactHost) {
  // The door is never asked for the file: only the function sees the account.
  auto artifact = serve("/plain", "bytes");
  access_->push(200, answer("succeeded", {{"artifact", artifact}}));
  access_->push(200, "");
  ASSERT_TRUE(poll());
  for (const auto& s : access_->sent()) EXPECT_EQ(s.request.url, "https://cloud.test/fn");
  // The file server saw a single request, for the file itself, so the function calls and the
  // download stay on separate hosts.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/plain"}));
}

TEST_F(CloudPollTest, ACancelledWaiterDropsAStalledDownload) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string body(100'000, 'x');
  // Sends 1000 of the 100,000 bytes and then stalls, so the download cannot finish by itself and
  // only cancellation can end it.
  server_->set("/stall", FakeResponse{.body = body, .stall_after = 1000});
  CloudArtifact artifact{server_->base_url() + "/stall", "image/png", body.size(),
                         sha256_hex(body)};
  auto started = std::make_shared<std::promise<void>>();
  auto race = [&]() -> boost::asio::awaitable<bool> {
    auto stop = [&]() -> boost::asio::awaitable<void> {
      // Let the transfer begin, then give up on it.
      while (server_->requests().empty()) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    };
    // The || operator cancels the side that loses and resumes only when both have finished. The
    // download's cleanup is therefore complete before the temp root is checked. Index 1 means that
    // stop() won.
    auto r = co_await (download_cloud_result(client_, artifact, "J") || stop());
    co_return r.index() == 1;
  };
  EXPECT_TRUE(run_task(rt_, race(), seconds(30)));
  EXPECT_TRUE(temp_entries().empty());
}

// Downloads that hang hold no blocking thread: with sixteen of them waiting for an answer, a
// database write on the blocking pool still runs, and dropping them ends every one with nothing
// left behind.
TEST_F(CloudPollTest, HungDownloadsLeaveTheBlockingPoolFreeAndEndWhenDropped) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr int kHung = 16;
  test::FakeCloudBackend host(dir_ / "cert.pem", dir_ / "cert.key");
  const std::string body = "video bytes";
  // One held reply for each download, so that none of the sixteen gets an answer.
  host.script("/held.mp4", std::vector<test::ScriptedReply>(
                               kHung, test::ScriptedReply{.body = body, .hold = true}));
  CloudArtifact artifact{host.base_url() + "/held.mp4", "video/mp4", body.size(), sha256_hex(body)};
  std::atomic<bool> drop{false};
  std::atomic<int> ended{0};
  std::promise<void> all_ended;
  for (int i = 0; i < kHung; ++i) {
    rt_.spawn([&]() -> boost::asio::awaitable<void> {
      auto dropped = [&]() -> boost::asio::awaitable<void> {
        while (!drop) {
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, milliseconds(20));
          co_await t.async_wait(boost::asio::use_awaitable);
        }
      };
      (void)co_await (download_cloud_result(client_, artifact, "J") || dropped());
      // The atomic increment lets exactly one coroutine see 16, so the promise is set once;
      // setting it a second time would throw.
      if (++ended == kHung) all_ended.set_value();
    });
  }
  // The write must not start before all sixteen requests hang, or it could finish while the pool
  // was still free and prove nothing.
  ASSERT_TRUE(host.wait_for_held(kHung));

  // Works on a database of its own, apart from the fixture, and reads back the 7 it inserted, so
  // the result shows that the write really ran.
  auto database_write = []() -> Result<std::int64_t> {
    test::ScratchDir dir;
    auto db = QV_TRY(db::open_database(dir / "library.db"));
    auto conn = db.lock();
    QV_TRY(conn.execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (7);"));
    return conn.query_value<std::int64_t>("SELECT x FROM t");
  };
  auto written = run_task(rt_, run_blocking(std::move(database_write)), seconds(30));
  ASSERT_TRUE(written) << format_app_error(written.error());
  EXPECT_EQ(*written, 7);
  EXPECT_EQ(host.held(), kHung);  // the write did not wait for any download

  drop = true;
  // The time limit turns a download that ignores the drop into a test failure instead of an
  // endless wait. The temp root is checked only after every download has ended.
  ASSERT_EQ(all_ended.get_future().wait_for(seconds(30)), std::future_status::ready);
  EXPECT_TRUE(temp_entries().empty());
}

}  // namespace
}  // namespace qv::providers::cloud
