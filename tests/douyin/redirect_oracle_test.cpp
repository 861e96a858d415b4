// Where a Douyin media redirect leads, against Node's URL parser resolving the same Location
// against the same address (then the media-address rules): the download must ask exactly the
// address a browser would, or refuse with the same text. Skipped without node.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/build_paths.h"
#include "common/scratch_dir.h"
#include "douyin/media_download.h"
#include "fakes/https_server.h"
#include "platform/process.h"

namespace qv::douyin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Node resolves all the locations in one run first; then each is served as a real redirect and the
// request that follows it in the server's log is compared with Node's answer. The two lists are
// matched by index, so their order must stay the same.
TEST(DouyinRedirectOracle, RedirectsLeadWhereNodeUrlResolvesThem) {
  if (!platform::find_in_path("node")) GTEST_SKIP() << "node is not installed";
  test::ScratchDir dir;
  test::make_self_signed_certificate(dir.path() / "cert.pem", dir.path() / "key.pem",
                                     {"v3.douyinvod.com", "v9.zjcdn.com"});
  test::FakeHttpsServer server(dir.path() / "cert.pem", dir.path() / "key.pem");
  MediaDownloadSeams seams;
  seams.resolve = [](const std::string&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1"};
  };
  // Admits only the loopback address the resolver returns for every name, so refusals below come
  // from the redirect's address and not from where its host resolves.
  seams.is_allowed = [](const std::string& a) { return a == "127.0.0.1"; };
  seams.connect_port = std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1));
  seams.extra_ca_file = dir.path() / "cert.pem";

  const std::vector<std::string> locations = {
      "https://v9.zjcdn.com/a",
      "//v9.zjcdn.com/b",
      "/c?d=1",
      "e/f",
      "../g",
      "?q=1",
      "x#frag",
      "\\\\v9.zjcdn.com\\h",
      "/a b",
      "https:i",
      "https:/j",
      "HTTPS://V9.ZJCDN.COM/K",
      "  /l  ",
      "/m\tn",
      "https://v9.zjcdn.com:443/o",
      "https://v9.zjcdn.com:8443/p",
      "http://v9.zjcdn.com/q",
      "https://other.example/r",
      "/%2e%2e/s",
      "/t/%2E/u",
      "/v/./../w",
      "https://v9.zjcdn.com",
      "https://user@v9.zjcdn.com/x",
      "https://v9.zjcdn.com./y",
      "https://[::1]/z",
      "https://v9.zjcdn.com/%zz?%zz",
      "/a|b{c}^`d",
      "//v9.zjcdn.com:/e",
      "https://v9.zjcdn.com/\xc3\xbc",
      "javascript:alert(1)",
      "https://",
  };
  // The path has a directory so that relative forms differ: "e/f" leads to /dir/e/f, "../g" to /g
  // and "?q=1" to /dir/start?q=1.
  const std::string base = "https://v3.douyinvod.com/dir/start";
  json pairs = json::array();
  // Pushed into a JSON array, the braces make a two-element array [base, location].
  for (const auto& l : locations) pairs.push_back({base, l});

  platform::ProcessOptions o;
  o.program = "node";
  o.args = {(fs::path(QV_SOURCE_DIR) / "tests/fixtures/replication_oracles/share_text_oracle.mjs")
                .string()};
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  // The replace handler keeps dump from throwing should a location hold bytes that are not valid
  // UTF-8.
  auto ran = platform::run_process(
      o, {.timeout = std::chrono::minutes(1)},
      json{{"redirects", pairs}}.dump(-1, ' ', false, json::error_handler_t::replace));
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : "");
  const json expected = json::parse(ran->out);
  // Must stop the test on a mismatch: expected[i] below is an unchecked access on a const array.
  ASSERT_EQ(expected.size(), locations.size());

  for (std::size_t i = 0; i < locations.size(); ++i) {
    server.set("/dir/start", {.status = 302, .headers = {{"Location", locations[i]}}});
    // The log grows over the whole loop. Entry `before` will be the request for /dir/start, and
    // `before + 1` the redirected one, if there is any.
    const auto before = server.request_log().size();
    auto r = download_douyin_candidate(base, dir.path() / "out.mp4", "https://www.douyin.com/",
                                       "UA", core::replication::builtin_douyin_hosts(), seams);
    const auto log = server.request_log();
    std::string reached;
    // The request after the redirect, as an address without its fragment.
    if (log.size() >= before + 2)
      reached = "https://" + log[before + 1].host + log[before + 1].target;
    const json& want = expected[i];
    // Only the address asked for counts here. The download itself may fail, since the redirect
    // targets have no answers registered; its error just helps to read a failure.
    if (want.contains("url")) {
      std::string href = want["url"].get<std::string>();
      // The fragment is never sent to a server, so it is cut from Node's address as well:
      // ".../dir/x#frag" is compared as ".../dir/x". Without a '#', find gives npos and the whole
      // string stays.
      href = href.substr(0, href.find('#'));
      EXPECT_EQ(reached, href) << "Location " << locations[i] << ": "
                               << (r ? "" : format_app_error(r.error()));
    } else {
      EXPECT_EQ(reached, "") << "Location " << locations[i];
      // A download that wrongly succeeded yields "" here and so fails against Node's error text.
      EXPECT_EQ(r ? "" : format_app_error(r.error()), want["error"].get<std::string>())
          << "Location " << locations[i];
    }
  }
}

}  // namespace
}  // namespace qv::douyin
