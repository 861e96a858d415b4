/*
 * Runs download_comfy_file against a local HTTPS server that plays the hub, the grant service and
 * the object storage under different host names. With a hub URL a download tries the hub first;
 * when that fails it asks for a grant and goes on from the object storage, keeping the usable
 * bytes of the partial file. The fixture holds the account, job, cancel flag and pinned row that
 * args() hands to a download, so a test steers it by changing them or by swapping a server
 * handler. Results are read from the disk, the job snapshot and the request log.
 */
#include "comfy/comfy_download.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "common/digest.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "fakes/comfy_download/account.h"
#include "fakes/https_server.h"
#include "platform/process.h"
#include "support/runtime.h"

namespace qv::comfy {
namespace {

namespace stdfs = std::filesystem;
using core::comfy::PinnedFile;
using test::FakeRequest;
using test::FakeResponse;
using test::file_response;
using test::read_file;
using test::write_file;

constexpr char kPackage[] = "test-pkg";
constexpr char kRelative[] = "models/vae/minimax_h3_video_vae_test.safetensors";
constexpr char kLabel[] = "画面解码模型";
constexpr char kHubTarget[] =
    "/models/Org/Repo/resolve/r1/vae/minimax_h3_video_vae_test.safetensors";
constexpr char kStoragePath[] =
    "/comfyui/test-pkg/models/vae/minimax_h3_video_vae_test.safetensors";
constexpr char kGrantTarget[] = "/functions/v1/comfy-download?forceFunctionRegion=ap-northeast-1";
constexpr char kCancelText[] = "已取消，保留已下载文件，下次可继续";

const std::vector<std::string> kHosts = {"hub.test", "cdn.hub.test", "elsewhere.test",
                                         "storage.test", "cloud.test"};

// The i / 251 term keeps the data from repeating every 256 bytes: with seed 1, index 0 gives 7 and
// index 256 gives 8. A piece written one such block too early or too late therefore shows in the
// comparison.
std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

class ComfyDownloadTest : public ::testing::Test {
 protected:
  // First in, last out: the downloads it runs hold what the test made after it.
  Runtime runtime_{2, 2};

  // All members are initialised before this body runs, so it can use dir_, content_ and
  // storage_target_ although they are declared further down. server_ is an optional because its
  // certificate files have to be written first.
  ComfyDownloadTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem", kHosts);
    server_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    const std::string port = server_->base_url().substr(server_->base_url().rfind(':') + 1);
    // Redirects port 443 of each host name to the fake server's port on 127.0.0.1. The URLs in the
    // tests can then keep their plain https form without a port, which matters because a grant or
    // redirect with a port is refused.
    for (const auto& host : kHosts) net_.connect_to.push_back(host + ":443:127.0.0.1:" + port);
    net_.extra_ca_file = dir_ / "cert.pem";
    account_->set_transport(net_.extra_ca_file, net_.connect_to);
    row_ = {kRelative, content_.size(), test::sha256_hex(content_),
            core::comfy::HubSource{"Org/Repo", "r1"}};
    // Started before the test body because message() and completed() read the job's snapshot.
    job_->try_start("user-1", {.phase = "installing"});
    // grant() is built anew for each request, so it reflects row_ and storage_target_ as they are
    // at that moment.
    server_->handle(kGrantTarget, [this](const FakeRequest&) { return grant_reply(grant()); });
    serve_file(storage_target_);
  }

  // Agrees with row_ and the storage host, so a download accepts it as it stands. Tests for bad
  // grants edit one field of a copy.
  nlohmann::json grant() const {
    return {{"url", "https://storage.test" + storage_target_},
            {"file", row_.relative_path},
            {"size", row_.size},
            {"sha256", row_.sha256}};
  }
  static FakeResponse grant_reply(const nlohmann::json& g) {
    return {.status = 200, .body = g.dump(), .content_type = "application/json"};
  }

  // Answers every request of `target` with `reply`, closing the connection (clients may go to
  // another host name of the same server next).
  void answer(const std::string& target, FakeResponse reply) {
    server_->handle(target, [reply](const FakeRequest&) { return reply; });
  }

  // With ignore_range the whole file is sent even when the request asks for a part of it.
  void serve_file(const std::string& target, bool ignore_range = false) {
    server_->handle(target, [this, ignore_range](const FakeRequest& r) {
      return file_response(content_, r, ignore_range);
    });
  }

  // Downloads of one test share the job, the account and the cancel flag, so a flag once set also
  // stops the next download. The completed_base of 1000 is added to the file's own bytes, and a
  // full download of 200000 bytes ends at 201000. The 5 ms retry unit keeps tests with several
  // attempts short.
  ComfyDownloadArgs args(bool with_hub = true) {
    ComfyDownloadArgs a;
    a.install_dir = dir_ / "install";
    a.row = row_;
    a.package_id = kPackage;
    a.completed_base = 1000;
    a.cancel = cancel_;
    a.account_id = "user-1";
    a.account = account_;
    a.job = job_;
    a.storage = build_storage_client(net_);
    // Without a hub URL the download goes straight to the object storage, which lets a test see
    // that route's own errors.
    if (with_hub) a.hub_url = core::comfy::pinned_hub_url(row_, "https://hub.test");
    a.download = build_download_client("hub.test", net_);
    a.storage_host = "storage.test";
    a.retry_unit = std::chrono::milliseconds(5);
    return a;
  }

  // Runs the coroutine on the runtime's threads while the test thread blocks on the future. A test
  // that has to act during the download spawns it itself.
  Result<void> download(ComfyDownloadArgs a) {
    auto f = boost::asio::co_spawn(runtime_.executor(), download_comfy_file(std::move(a)),
                                   boost::asio::use_future);
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  }
  Result<void> download() { return download(args()); }

  // Compares the whole target including the query string, so storage requests are found under
  // storage_target_ and not under kStoragePath. The log keeps growing during a test, which is why
  // loops subtract a count taken before the download.
  std::vector<FakeRequest> requests_of(std::string_view target) const {
    std::vector<FakeRequest> out;
    for (auto& r : server_->request_log()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }
  // An entry without a value is a request that carried no range, that is, one for the whole file.
  std::vector<std::optional<std::string>> ranges_of(std::string_view target) const {
    std::vector<std::optional<std::string>> out;
    for (auto& r : requests_of(target)) out.push_back(r.range);
    return out;
  }
  std::string message() const { return job_->snapshot()->status.message; }
  std::uint64_t completed() const { return job_->snapshot()->status.completed_bytes; }

  stdfs::path target() const { return dir_ / "install" / kRelative; }
  stdfs::path part() const { return partial_file_path(target()); }

  test::ScratchDir dir_;
  std::optional<test::FakeHttpsServer> server_;
  DownloadNetOptions net_;
  std::shared_ptr<test::SwitchableAccount> account_ =
      std::make_shared<test::SwitchableAccount>("user-1");
  std::shared_ptr<core::comfy::ComfySetupJob> job_ = std::make_shared<core::comfy::ComfySetupJob>();
  core::comfy::CancelFlag cancel_ = std::make_shared<std::atomic<bool>>(false);
  const std::string content_ = pattern_bytes(200'000, 1);
  PinnedFile row_;
  std::string storage_target_ = std::string(kStoragePath) + "?sig=s3cr3t&exp=1";
};

// The inner dot has to survive: cutting at the first dot would give a.b.safetensors and
// a.c.safetensors the same partial file, a.part.
TEST_F(ComfyDownloadTest, PartialFileNamesReplaceTheLastExtension) {
  EXPECT_EQ(partial_file_path("/i/portable.7z"), "/i/portable.part");
  EXPECT_EQ(partial_file_path("/i/models/vae/a.b.safetensors"), "/i/models/vae/a.b.part");
}

// The 1000 bytes on disk give the first range. The dropped connection adds 5000, so the second
// request starts at 6000 and fetches the remaining 194000.
TEST_F(ComfyDownloadTest, CutBodiesAreResumedWithExactlyTheRest) {
  write_file(part(), content_.substr(0, 1000));
  int served = 0;
  server_->handle(kHubTarget, [&](const FakeRequest& r) {
    auto reply = file_response(content_, r);
    if (++served == 1) reply.break_after = 5000;  // the connection drops mid-body
    return reply;
  });
  ASSERT_TRUE(download()) << format_app_error(download().error());
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_FALSE(stdfs::exists(part()));
  EXPECT_EQ(ranges_of(kHubTarget),
            (std::vector<std::optional<std::string>>{"bytes=1000-", "bytes=6000-"}));
  // A cut body is retried on the hub itself, so no grant is requested.
  EXPECT_TRUE(requests_of(kGrantTarget).empty());
  // The digest check is the last step to set a message, so its text is still there after success.
  EXPECT_EQ(message(), std::string("正在校验") + kLabel + "…");
  // The base of 1000 plus 200000 file bytes. What was already on disk counts once, although the
  // file arrived in three parts.
  EXPECT_EQ(completed(), 1000 + content_.size());
}

TEST_F(ComfyDownloadTest, WholeFileAnswerToARangeStartsThePartialFileOver) {
  // Bytes that are not the file's: appending to them would fail the digest.
  write_file(part(), std::string(1000, 'x'));
  serve_file(kHubTarget, /*ignore_range=*/true);
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(target()), content_);
  // A single entry shows that the full answer was used at once, without a second request for the
  // file.
  EXPECT_EQ(ranges_of(kHubTarget), (std::vector<std::optional<std::string>>{"bytes=1000-"}));
}

// Each case puts files in place, runs one download and checks the requests made and the files left
// behind. A present target is judged first, so a bad one ends the download even with a partial
// file beside it. A partial file of full length goes to the digest check without a request.
TEST_F(ComfyDownloadTest, StateOnDiskDecidesWhatIsFetched) {
  std::string wrong = content_;
  // Flipping one bit keeps the size at 200000, so the digest alone can tell this content from the
  // right one.
  wrong[10] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::string> part, target;
    std::optional<std::string> error;  // none: success with the right target
    std::size_t requests;
    // Whether the partial file must still exist afterwards: an oversized one stays, while one of
    // the right size with a wrong digest is deleted.
    bool part_left;
  };
  const std::string path_text = target().string();
  const Case cases[] = {
      {"nothing yet", std::nullopt, std::nullopt, std::nullopt, 1, false},
      {"complete partial", content_, std::nullopt, std::nullopt, 0, false},
      {"complete partial, wrong digest", wrong, std::nullopt,
       "下载校验失败，损坏的临时文件已清除，请重试", 0, false},
      {"partial above the pin", content_ + "!", std::nullopt, "断点文件大小异常，请更换安装位置", 0,
       true},
      {"sound target", std::nullopt, content_, std::nullopt, 0, false},
      {"target with a wrong digest", std::nullopt, wrong,
       "已存在的文件校验失败：" + path_text + "。请移走该文件后重试", 0, false},
      {"target with a wrong size", "kept", content_.substr(1),
       "已存在的文件校验失败：" + path_text + "。请移走该文件后重试", 0, true},
  };
  // The object-storage route alone: on the hub route a failure would hand over to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A target left by a successful case would otherwise satisfy the next one without a request.
    stdfs::remove_all(dir_ / "install");
    if (c.part) write_file(part(), *c.part);
    if (c.target) write_file(target(), *c.target);
    const auto before = requests_of(storage_target_).size();
    auto r = download(args(false));
    EXPECT_EQ(requests_of(storage_target_).size() - before, c.requests);
    EXPECT_EQ(stdfs::exists(part()), c.part_left);
    if (!c.error) {
      ASSERT_TRUE(r) << format_app_error(r.error());
      EXPECT_EQ(read_file(target()), content_);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(format_app_error(r.error()), *c.error);
      // A present target is never touched.
      if (c.target) EXPECT_EQ(read_file(target()), *c.target);
    }
  }

  // After a digest failure the next call starts from nothing.
  stdfs::remove_all(dir_ / "install");
  // The first call finds the wrong digest and deletes the partial file, so the second has nothing
  // to resume and asks without a range.
  write_file(part(), wrong);
  EXPECT_FALSE(download(args(false)));
  ASSERT_TRUE(download(args(false)));
  EXPECT_EQ(requests_of(storage_target_).back().range, std::nullopt);

  // On the hub route the same failure hands over to the object storage, which starts afresh.
  stdfs::remove_all(dir_ / "install");
  write_file(part(), wrong);
  serve_file(kHubTarget);
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_EQ(requests_of(storage_target_).back().range, std::nullopt);
}

TEST_F(ComfyDownloadTest, FailedHubHandsItsBytesToTheObjectStorage) {
  int served = 0;
  // The first hub answer breaks after 4000 bytes and later ones are 404, so the hub route ends
  // with a partial file in place.
  server_->handle(kHubTarget, [&](const FakeRequest& r) {
    if (++served > 1) return FakeResponse{.status = 404, .body = "gone"};
    auto reply = file_response(content_, r);
    reply.break_after = 4000;
    return reply;
  });
  // Recorded while the grant is being answered, because later steps of the download replace the
  // message.
  std::string message_at_grant;
  server_->handle(kGrantTarget, [&](const FakeRequest&) {
    message_at_grant = message();
    return grant_reply(grant());
  });
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_EQ(message_at_grant, std::string("正在切换备用下载源：") + kLabel + "…");
  // The range shows that the hub's 4000 bytes are kept: the storage sends the other 196000, and
  // the joined file still has to pass the digest check.
  EXPECT_EQ(ranges_of(storage_target_), (std::vector<std::optional<std::string>>{"bytes=4000-"}));
  auto grants = requests_of(kGrantTarget);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].method, "POST");
  EXPECT_EQ(grants[0].authorization, std::string("Bearer ") + test::SwitchableAccount::kToken);
  // The package id travels as version and the file is named by its path relative to the
  // installation.
  EXPECT_EQ(nlohmann::json::parse(grants[0].body),
            nlohmann::json({{"version", kPackage}, {"file", kRelative}}));
}

TEST_F(ComfyDownloadTest, RowWithoutHubGoesToTheObjectStorageDirectly) {
  ASSERT_TRUE(download(args(/*with_hub=*/false)));
  EXPECT_EQ(read_file(target()), content_);
  EXPECT_TRUE(requests_of(kHubTarget).empty());
  EXPECT_EQ(requests_of(kGrantTarget).size(), 1u);
}

TEST_F(ComfyDownloadTest, ProxiesFromTheEnvironmentAreNotUsed) {
  test::ScopedEnv https("https_proxy", "http://127.0.0.1:1");
  test::ScopedEnv all("all_proxy", "http://127.0.0.1:1");
  test::ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:1");
  serve_file(kHubTarget);
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(target()), content_);
  // If just the hub client went through a proxy, the download could still succeed by way of the
  // storage, so success alone proves too little. An empty grant log shows that the hub delivered
  // the file.
  EXPECT_TRUE(requests_of(kGrantTarget).empty());
}

// On the storage route an attempt is a new grant followed by a new file request, so four attempts
// show as four of each. 401 and 403 belong to the retried statuses, unlike the 404 in
// StorageRouteFailureTexts.
TEST_F(ComfyDownloadTest, RetriedStatusesUseFourAttemptsPerRoute) {
  answer(kHubTarget, {.status = 503, .body = "busy"});
  ASSERT_TRUE(download());
  // Four hub attempts, then the storage route with its own counter.
  EXPECT_EQ(requests_of(kHubTarget).size(), 4u);
  EXPECT_EQ(requests_of(kGrantTarget).size(), 1u);

  // The download above left a complete target, which the next call would accept without any
  // request.
  stdfs::remove_all(dir_ / "install");
  for (long status : {401L, 403L, 408L, 429L, 500L, 503L, 599L}) {
    SCOPED_TRACE(status);
    // The hub answers with the same status, so both routes have to be used up before the error
    // comes back.
    answer(kHubTarget, {.status = static_cast<int>(status), .body = "no"});
    server_->handle(storage_target_, [&](const FakeRequest&) {
      return FakeResponse{.status = static_cast<int>(status)};
    });
    const auto grants = requests_of(kGrantTarget).size();
    const auto stored = requests_of(storage_target_).size();
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()), "下载暂时中断，已保留进度，点击重试可继续");
    EXPECT_EQ(requests_of(kGrantTarget).size() - grants, 4u);
    EXPECT_EQ(requests_of(storage_target_).size() - stored, 4u);
  }
}

// Failures of the object-storage route, every one final.
TEST_F(ComfyDownloadTest, StorageRouteFailureTexts) {
  // Reads bytes 1-199999/200000, which is well formed but starts one byte after the offset 0 that
  // an empty installation needs.
  const std::string wrong_range =
      "bytes 1-" + std::to_string(content_.size() - 1) + "/" + std::to_string(content_.size());
  // Returns a copy of the default grant with one field replaced, or removed when the value is
  // null.
  auto with = [this](const char* key, nlohmann::json value) {
    auto g = grant();
    if (value.is_null()) {
      g.erase(key);
    } else {
      g[key] = std::move(value);
    }
    return g;
  };
  // The redirect leads back to the storage target itself, so following it would add a request
  // there and break the expected count of 1.
  const std::string https_storage = "https://storage.test" + storage_target_;
  struct Case {
    const char* name;
    std::optional<FakeResponse> grant_reply;    // none: the default grant
    std::optional<FakeResponse> storage_reply;  // none: the file
    std::string error;
    // Expected requests to the grant service and to the storage. An unusable grant leaves the
    // second at 0.
    std::size_t grants, downloads;
  };
  const Case cases[] = {
      {"more bytes than pinned", std::nullopt, FakeResponse{.status = 200, .body = content_ + "+"},
       "下载文件超过已知大小", 1, 1},
      {"404", std::nullopt, FakeResponse{.status = 404}, "下载服务返回 404 Not Found，可稍后重试",
       1, 1},
      {"redirect not followed", std::nullopt,
       FakeResponse{.status = 302, .headers = {{"Location", https_storage}}},
       "下载服务返回 302 Found，可稍后重试", 1, 1},
      {"odd status", std::nullopt, FakeResponse{.status = 299},
       "下载服务返回 299 <unknown status code>，可稍后重试", 1, 1},
      {"206 without Content-Range", std::nullopt, FakeResponse{.status = 206, .body = content_},
       "下载服务器返回了错误的断点范围", 1, 1},
      {"206 with another range", std::nullopt,
       FakeResponse{.status = 206, .body = content_, .headers = {{"Content-Range", wrong_range}}},
       "下载服务器返回了错误的断点范围", 1, 1},
      {"grant refused", FakeResponse{.status = 500, .body = "{}"}, std::nullopt,
       "获取下载授权失败，请稍后重试", 1, 0},
      {"grant not JSON", FakeResponse{.status = 200, .body = "<html>"}, std::nullopt,
       "下载授权响应无效", 1, 0},
      {"grant without sha256", grant_reply(with("sha256", nullptr)), std::nullopt,
       "下载授权响应无效", 1, 0},
      {"grant url not a URL", grant_reply(with("url", "storage.test/x")), std::nullopt,
       "下载授权地址无效", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bytes kept from one case could make the next one resume, and the 206 cases rely on a
    // download that starts at 0.
    stdfs::remove_all(dir_ / "install");
    server_->handle(kGrantTarget, [&](const FakeRequest&) {
      return c.grant_reply ? *c.grant_reply : grant_reply(grant());
    });
    server_->handle(storage_target_, [&](const FakeRequest& r) {
      return c.storage_reply ? *c.storage_reply : file_response(content_, r);
    });
    const auto grants = requests_of(kGrantTarget).size();
    const auto stored = requests_of(storage_target_).size();
    auto r = download(args(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_EQ(format_app_error(r.error()), c.error);
    // One grant request per case shows that these failures end the route at once, while a retried
    // status would lead to four.
    EXPECT_EQ(requests_of(kGrantTarget).size() - grants, c.grants);
    EXPECT_EQ(requests_of(storage_target_).size() - stored, c.downloads);
  }
}

TEST_F(ComfyDownloadTest, GrantsThatDoNotMatchThePinAreRefusedWithoutRetry) {
  const std::string path = kStoragePath;
  // Each entry spoils one field of a valid grant. The URL entries vary the scheme, host, port,
  // user info, fragment, package directory and a trailing slash in turn, because one wrong part
  // must be enough for a refusal. The size is off by one, 200001 instead of 200000.
  const std::vector<std::pair<const char*, nlohmann::json>> changes = {
      {"url", "http://storage.test" + path},
      {"url", "https://elsewhere.test" + path},
      {"url", "https://storage.test:8443" + path},
      {"url", "https://user:pw@storage.test" + path},
      {"url", "https://storage.test" + path + "#x"},
      {"url", "https://storage.test/comfyui/other-pkg/" + std::string(kRelative)},
      {"url", "https://storage.test" + path + "/"},
      {"file", "models/vae/other.safetensors"},
      {"size", content_.size() + 1},
      {"sha256", std::string(64, '0')},
  };
  for (const auto& [key, value] : changes) {
    // The key url occurs several times, so the value is what identifies an entry in a failure
    // message.
    SCOPED_TRACE(value.dump());
    auto g = grant();
    g[key] = value;
    server_->handle(kGrantTarget, [g](const FakeRequest&) { return grant_reply(g); });
    const auto grants = requests_of(kGrantTarget).size();
    auto r = download(args(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()), "下载授权与固定安装资源不匹配，请更新客户端");
    EXPECT_EQ(requests_of(kGrantTarget).size() - grants, 1u);
  }
  EXPECT_TRUE(requests_of(storage_target_).empty());
}

// args() names user-1 as the account that started. The current account is compared with it before
// the grant request is sent and again when the reply is in.
TEST_F(ComfyDownloadTest, AccountMustStayTheOneThatStarted) {
  account_->set_user("user-2");
  auto r = download(args(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "账号已切换，安装已停止");
  EXPECT_EQ(account_->sends(), 0);

  // Signed out or changed while the grant is on its way: the grant is not used.
  account_->set_user("user-1");
  for (std::optional<std::string> next :
       {std::optional<std::string>("user-2"), std::optional<std::string>()}) {
    // The switch happens while the request is in flight, after the first comparison has passed, so
    // the second one has to catch it. An empty value means signed out.
    server_->handle(kGrantTarget, [&, next](const FakeRequest&) {
      account_->set_user(next);
      return grant_reply(grant());
    });
    r = download(args(false));
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()), "账号已切换，安装已停止");
    // Back to the starting user, or the next round would fail at the first comparison and not
    // reach the handler.
    account_->set_user("user-1");
  }
  EXPECT_TRUE(requests_of(storage_target_).empty());

  // The account is right again here, so the error comes from the absent function base alone: there
  // is no address to ask for a grant.
  account_->set_function_base(std::nullopt);
  r = download(args(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "下载授权服务未配置");
}

// A refused redirect does not fail the download, because the storage then delivers the file. The
// requests for /file and for grants are what tell the two outcomes apart.
TEST_F(ComfyDownloadTest, HubRedirectsFollowOnlyTheHubDomain) {
  const std::string file_target = "/file";
  // Handlers are registered by target alone, so /file is served under whichever host name a
  // redirect leads to.
  serve_file(file_target);
  struct Case {
    const char* location;
    bool followed;
  };
  // nothub.test ends in the letters hub.test without being a subdomain, so a plain suffix
  // comparison would wrongly follow it. The location /file has no host and is resolved against the
  // hub's URL.
  const Case cases[] = {
      {"https://cdn.hub.test/file", true},
      {"https://hub.test/file", true},
      {"/file", true},
      {"https://elsewhere.test/file", false},
      {"https://nothub.test/file", false},
      {"http://cdn.hub.test/file", false},
      {"https://cdn.hub.test:8443/file", false},
      {"https://u:p@cdn.hub.test/file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    stdfs::remove_all(dir_ / "install");
    answer(kHubTarget, {.status = 302, .headers = {{"Location", c.location}}});
    const auto grants = requests_of(kGrantTarget).size();
    const auto files = requests_of(file_target).size();
    ASSERT_TRUE(download());
    EXPECT_EQ(requests_of(file_target).size() - files, c.followed ? 1u : 0u);
    EXPECT_EQ(requests_of(kGrantTarget).size() - grants, c.followed ? 0u : 1u);
  }

  // At most four redirects are followed.
  for (int redirects : {4, 5}) {
    SCOPED_TRACE(redirects);
    stdfs::remove_all(dir_ / "install");
    // hop(i) is where redirect i leads, and the last one leads to the file. For 4 the chain runs
    // from the hub target over /hop1, /hop2 and /hop3 to /file; for 5 there is a /hop4 as well.
    auto hop = [&](int i) { return i == redirects ? file_target : "/hop" + std::to_string(i); };
    answer(kHubTarget, {.status = 302, .headers = {{"Location", hop(1)}}});
    for (int i = 1; i < redirects; ++i) {
      answer(hop(i), {.status = 307, .headers = {{"Location", hop(i + 1)}}});
    }
    const auto grants = requests_of(kGrantTarget).size();
    ASSERT_TRUE(download());
    // With 5 the last redirect is refused, so the storage takes over with one grant.
    EXPECT_EQ(requests_of(kGrantTarget).size() - grants, redirects == 4 ? 0u : 1u);
  }
}

TEST_F(ComfyDownloadTest, CancelDuringABodyKeepsEveryByteWritten) {
  server_->handle(kHubTarget, [this](const FakeRequest& r) {
    auto reply = file_response(content_, r);
    reply.piece_bytes = 1000;
    reply.stall_after = 5000;  // then nothing more arrives
    return reply;
  });
  // Spawned directly because download() blocks until the end, and the flag has to be set while the
  // body is stalled.
  auto f = boost::asio::co_spawn(runtime_.executor(), download_comfy_file(args()),
                                 boost::asio::use_future);
  // Wait (bounded) until the stall: every byte sent is written.
  for (int i = 0; i < 3000 && completed() != 1000 + 5000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(completed(), 1000u + 5000u);
  cancel_->store(true);
  // No further data arrives, so the download has to notice the flag while it waits for the body
  // and not just after a read.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), kCancelText);
  EXPECT_EQ(read_file(part()), content_.substr(0, 5000));
  EXPECT_FALSE(stdfs::exists(target()));

  // A set flag stops before any request, also on the storage route.
  const auto sent = server_->request_log().size();
  // args() hands over the same flag, which is still set. The count of all requests covers the hub,
  // the grant service and the storage together.
  r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), kCancelText);
  EXPECT_EQ(server_->request_log().size(), sent);
}

TEST(Sha256FileHexTest, MatchesSha256sumAcrossPieceBoundaries) {
  test::ScratchDir dir;
  std::atomic<bool> cancel{false};
  // Sizes of 0, 1048576 and 1048577 bytes cover an empty file, one that ends on a 1 MiB boundary
  // and one that ends a byte past it.
  for (std::size_t size : {std::size_t{0}, std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    const auto file = dir / "f.bin";
    write_file(file, pattern_bytes(size, 3));
    platform::ProcessOptions opt;
    opt.program = "sha256sum";
    opt.args = {file.string()};
    opt.stdout_mode = platform::Stdio::Pipe;
    auto out = platform::run_process(opt, {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out && out->status.success());
    // sha256sum prints 64 hex digits followed by the file name, so the rest of the line is cut
    // off.
    EXPECT_EQ(sha256_file_hex(file, cancel).value(), out->out.substr(0, 64));
  }
  // The flag stays set for both calls below. The existing file gives the cancel text, but the
  // missing one still gives an Io error, so a failure to open the file takes precedence over the
  // flag.
  cancel = true;
  auto r = sha256_file_hex(dir / "f.bin", cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), kCancelText);
  r = sha256_file_hex(dir / "missing", cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace qv::comfy
