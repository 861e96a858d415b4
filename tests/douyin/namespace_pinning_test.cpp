// The guarded download end to end in a network namespace of its own (unshare -rn): the media
// servers listen on port 443 of public addresses added to lo, nothing resolves but through the
// download's resolver, and the address rule is the product's. The download must connect only
// to the address it checked, refuse a redirect to a host on a non-public address without
// connecting to it, and ignore the proxy variables (a listening decoy gets no connection).
// Skipped where the machine forbids user and network namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "douyin/media_download.h"
#include "fakes/https_server.h"
#include "platform/process.h"
#include "support/unique_fd.h"

namespace qv::douyin {
namespace {

namespace fs = std::filesystem;

constexpr char kInsideEnv[] = "QV_DOUYIN_NETNS_CHILD";
// Public addresses by the rule, reachable only inside the namespace.
constexpr char kPinned[] = "1.2.3.4";
constexpr char kOther[] = "1.2.3.5";

std::optional<fs::path> ip_tool() {
  if (auto found = platform::find_in_path("ip")) return found;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip"}) {
    if (platform::is_executable_file(p)) return fs::path(p);
  }
  return std::nullopt;
}

bool run_ip(const std::vector<std::string>& args) {
  platform::ProcessOptions o;
  o.program = *ip_tool();
  o.args = args;
  o.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o, {.timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : "");
  return r && r->status.success();
}

// A plain TCP listener that never accepts: a connection made to it waits in its queue.
struct Decoy {
  Decoy() {
    fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), len), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);  // reached() only looks
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &len);
    url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  }
  // Whether any connection arrived.
  bool reached() const {
    const int got = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (got >= 0) ::close(got);
    return got >= 0;
  }
  UniqueFd fd;
  std::string url;
};

// Inside the namespace (started by the test below).
TEST(DouyinNamespaceChild, Run) {
  if (std::getenv(kInsideEnv) == nullptr) GTEST_SKIP() << "runs only inside the namespace";
  ASSERT_TRUE(ip_tool()) << "no ip tool";
  ASSERT_TRUE(run_ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(run_ip({"addr", "add", std::string(kPinned) + "/32", "dev", "lo"}));
  ASSERT_TRUE(run_ip({"addr", "add", std::string(kOther) + "/32", "dev", "lo"}));

  test::ScratchDir dir;
  test::make_self_signed_certificate(dir.path() / "cert.pem", dir.path() / "key.pem",
                                     {"v3.douyinvod.com", "v9.zjcdn.com"});
  const fs::path cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  test::FakeHttpsServer pinned(cert, key, kPinned, 443);
  test::FakeHttpsServer other(cert, key, kOther, 443);
  test::FakeHttpsServer loopback(cert, key, "127.0.0.1", 443);
  for (auto* s : {&pinned, &other, &loopback}) {
    s->set("/v.mp4",
           {.status = 200, .body = "video from " + s->base_url(), .content_type = "video/mp4"});
  }
  pinned.set("/to-loopback",
             {.status = 302, .headers = {{"Location", "https://v9.zjcdn.com/v.mp4"}}});
  pinned.set("/to-literal", {.status = 302, .headers = {{"Location", "https://127.0.0.1/v.mp4"}}});

  Decoy proxy;
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, proxy.url.c_str()));
  }
  env.push_back(std::make_unique<test::ScopedEnv>("no_proxy", ""));

  // The product's address rule and port; only the names come from the test's resolver.
  std::map<std::string, std::vector<std::string>> names = {{"v3.douyinvod.com", {kPinned}},
                                                           {"v9.zjcdn.com", {"127.0.0.1"}}};
  MediaDownloadSeams seams;
  seams.resolve = [&](const std::string& host) -> Result<std::vector<std::string>> {
    auto it = names.find(host);
    if (it == names.end()) return fail(AppError::other("unknown"));
    return it->second;
  };
  seams.extra_ca_file = cert;
  const fs::path target = dir.path() / "out.mp4";
  auto get = [&](const std::string& url) {
    auto r = download_douyin_candidate(url, target, "https://www.douyin.com/", "UA",
                                       core::replication::builtin_douyin_hosts(), seams);
    return r ? std::string() : format_app_error(r.error());
  };

  EXPECT_EQ(get("https://v3.douyinvod.com/v.mp4"), "");
  EXPECT_EQ(test::read_file(target), "video from https://1.2.3.4:443");
  EXPECT_EQ(pinned.requests(), std::vector<std::string>{"/v.mp4"});
  EXPECT_EQ(pinned.request_log().at(0).host, "v3.douyinvod.com");

  // The same name resolved elsewhere: the connection follows the checked address.
  names["v3.douyinvod.com"] = {kOther};
  EXPECT_EQ(get("https://v3.douyinvod.com/v.mp4"), "");
  EXPECT_EQ(test::read_file(target), "video from https://1.2.3.5:443");
  names["v3.douyinvod.com"] = {kPinned};

  // A redirect to a media host on a non-public address, or to an address literal.
  EXPECT_EQ(get("https://v3.douyinvod.com/to-loopback"), "媒体地址未指向公网服务");
  EXPECT_EQ(get("https://v3.douyinvod.com/to-literal"), "视频地址不在支持的抖音媒体域名中");
  // A name with one non-public address among public ones is not asked at all.
  names["v3.douyinvod.com"] = {kPinned, "127.0.0.1"};
  EXPECT_EQ(get("https://v3.douyinvod.com/v.mp4"), "媒体地址未指向公网服务");

  EXPECT_EQ(loopback.connections(), 0);
  EXPECT_EQ(other.connections(), 1);
  EXPECT_EQ(pinned.connections(), 3);
  EXPECT_FALSE(proxy.reached()) << "a proxy variable was used";
}

TEST(DouyinNamespace, PinningHoldsInAnIsolatedNetwork) {
  if (std::getenv(kInsideEnv) != nullptr) GTEST_SKIP() << "the child runs the other test";
  if (!platform::find_in_path("unshare") || !ip_tool()) {
    GTEST_SKIP() << "unshare or ip is not installed";
  }
  platform::ProcessOptions probe;
  probe.program = "unshare";
  probe.args = {"-rn", "true"};
  probe.stderr_mode = platform::Stdio::Pipe;
  auto can = platform::run_process(probe, {.timeout = std::chrono::seconds(30)});
  if (!can || !can->status.success()) {
    GTEST_SKIP() << "this machine forbids user and network namespaces (unshare -rn): "
                 << (can ? can->err : format_app_error(can.error()));
  }
  platform::ProcessOptions o;
  o.program = "unshare";
  o.args = {"-rn", platform::current_executable()->string(),
            "--gtest_filter=DouyinNamespaceChild.Run"};
  o.env[kInsideEnv] = "1";
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  auto r = platform::run_process(o, {.timeout = std::chrono::minutes(3)});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->status.success()) << r->out << r->err;
  EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace qv::douyin
