/*
 * Runs download_douyin_candidate against a loopback HTTPS server and checks which addresses,
 * response heads and bodies it accepts. The fixture writes a certificate, starts the server with
 * it and fills the seams that lead the download there. Each test registers answers by path, calls
 * get() and compares the error text, an empty string meaning success. Where it matters, the test
 * then looks at the target file, which all calls in one test share, or at the server's request
 * count.
 */
#include "douyin/media_download.h"

#include <gtest/gtest.h>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "fakes/https_server.h"

namespace qv::douyin {
namespace {

namespace fs = std::filesystem;

// The media host is served by a loopback fake: the test's resolver maps the media names onto it
// and lets 127.0.0.1 through the address rule, which refuses it in the product.
class MediaDownloadTest : public ::testing::Test {
 protected:
  MediaDownloadTest() {
    test::make_self_signed_certificate(dir_ / "cert.pem", dir_ / "key.pem",
                                       {"v3.douyinvod.com", "v9.zjcdn.com", "other.example"});
    // The server needs the files written just above, so it is an optional filled here and not a
    // member initialised before the body runs.
    server_.emplace(dir_ / "cert.pem", dir_ / "key.pem");
    seams_.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    seams_.is_allowed = [](const std::string& a) { return a == "127.0.0.1"; };
    seams_.connect_port = std::stoi(server_->base_url().substr(server_->base_url().rfind(':') + 1));
    seams_.extra_ca_file = dir_ / "cert.pem";
  }
  std::string get(const std::string& url) {
    auto r = download_douyin_candidate(url, target(), "https://www.douyin.com/", "UA",
                                       core::replication::builtin_douyin_hosts(), seams_);
    return r ? "" : format_app_error(r.error());
  }
  fs::path target() const { return dir_ / "download.mp4"; }

  test::ScratchDir dir_;
  std::optional<test::FakeHttpsServer> server_;
  MediaDownloadSeams seams_;
};

TEST_F(MediaDownloadTest, FollowsFiveRedirectsButNotASixth) {
  for (int i = 0; i < 6; ++i) {
    server_->set("/r" + std::to_string(i),
                 {.status = 302,
                  .headers = {{"Location", "https://v9.zjcdn.com/r" + std::to_string(i + 1)}}});
  }
  // Replaces the sixth 302 set by the loop: r0 to r4 redirect and r5 delivers, which makes exactly
  // five hops.
  server_->set("/r5", {.status = 200, .body = "video", .content_type = "video/mp4"});
  EXPECT_EQ(get("https://v3.douyinvod.com/r0"), "");
  EXPECT_EQ(test::read_file(target()), "video");
  server_->set("/r5", {.status = 302, .headers = {{"Location", "/r6"}}});
  EXPECT_EQ(get("https://v3.douyinvod.com/r0"), "视频重定向次数过多");
}

TEST_F(MediaDownloadTest, ASystemProxyIsNotUsed) {
  // A proxy would connect wherever it likes, past the pinned address.
  test::ScopedEnv https("https_proxy", "http://127.0.0.1:1");
  // Both variables name a dead port, so a download that went through either would fail instead of
  // returning "direct".
  test::ScopedEnv all("all_proxy", "http://127.0.0.1:1");
  server_->set("/v.mp4", {.status = 200, .body = "direct", .content_type = "video/mp4"});
  EXPECT_EQ(get("https://v3.douyinvod.com/v.mp4"), "");
  EXPECT_EQ(test::read_file(target()), "direct");
}

TEST_F(MediaDownloadTest, RefusalsByAddressHeadAndBody) {
  server_->set("/other-host",
               {.status = 301, .headers = {{"Location", "https://other.example/x"}}});
  server_->set("/other-port",
               {.status = 301, .headers = {{"Location", "https://v3.douyinvod.com:8443/x"}}});
  server_->set("/no-location", {.status = 302});
  server_->set("/html",
               {.status = 200, .body = "<html>", .content_type = "text/html; charset=utf-8"});
  server_->set("/partial", {.status = 206, .body = "x"});
  server_->set("/forbidden", {.status = 403, .body = "no"});
  server_->set("/empty", {.status = 200, .body = "", .content_type = "video/mp4"});
  // The text tells which check refused. A 206 gets the same answer as a 403, and the last two
  // addresses fail on scheme and host before any request.
  const std::pair<std::string, std::string> cases[] = {
      {"https://v3.douyinvod.com/other-host", "视频地址不在支持的抖音媒体域名中"},
      {"https://v3.douyinvod.com/other-port", "视频地址不在支持的抖音媒体域名中"},
      {"https://v3.douyinvod.com/no-location", "视频重定向无效"},
      {"https://v3.douyinvod.com/html", "视频超过 200 MiB 或返回了验证页面"},
      {"https://v3.douyinvod.com/partial", "抖音未允许下载此视频，请登录验证后重试或选择本地视频"},
      {"https://v3.douyinvod.com/forbidden",
       "抖音未允许下载此视频，请登录验证后重试或选择本地视频"},
      {"https://v3.douyinvod.com/empty", "抖音返回了空视频"},
      {"http://v3.douyinvod.com/x", "视频地址不在支持的抖音媒体域名中"},
      {"https://evil.com/x", "视频地址不在支持的抖音媒体域名中"}};
  for (const auto& [url, text] : cases) EXPECT_EQ(get(url), text) << url;

  // A host whose addresses are not all allowed is never asked.
  seams_.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1", "10.1.2.3"};
  };
  const auto before = server_->requests().size();
  // When asked, /empty gives a different error (see the table), so this text together with the
  // unchanged request count shows that the address check came first.
  EXPECT_EQ(get("https://v3.douyinvod.com/empty"), "媒体地址未指向公网服务");
  EXPECT_EQ(server_->requests().size(), before);
}

TEST_F(MediaDownloadTest, ABodyBeyond200MiBWithoutLengthIsCutOff) {
  // One byte over 200 * 1024 * 1024 = 209'715'200. Chunked encoding announces no length, so only
  // counting the received bytes can find the excess.
  test::FakeResponse big{.status = 200, .body = std::string(209'715'201, 'v'), .chunked = true};
  big.content_type = "video/mp4";
  server_->set("/big", std::move(big));
  EXPECT_EQ(get("https://v3.douyinvod.com/big"), "参考视频超过 200 MiB");
  // file_size throws if the file is missing, so this also relies on the cut-off download leaving
  // its partial file behind.
  EXPECT_LE(fs::file_size(target()), 209'715'200u);
}

}  // namespace
}  // namespace qv::douyin
