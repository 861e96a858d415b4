/*
 * Tests the updater step by step, from filling in the feed address to replacing the program,
 * against a local server whose answers each test sets. An Updater carries state from call to call:
 * download works on the release that the last check found, and install on the package that the
 * last download verified. The tests at the end therefore publish, check, download and install in
 * that order, and a call made out of turn has to give a fixed error text. Signatures are checked
 * during the download, so a bad package is refused before install has anything to work with.
 */
#include "shell/updater.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <future>
#include <sstream>

#include "common/scoped_env.h"
#include "shell/minisign.h"
#include "support/log.h"
#include "updater/feed_fixture.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeResponse;
using test::kFeedPath;
using test::kPackagePath;

// Turns success into "<ok>", so one comparison covers both outcomes and a mismatch prints the real
// message. For a check, "<ok>" says only that the call worked; whether it found a newer release is
// in the optional inside.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : format_app_error(result.error());
}

// What a download reported, in order.
struct Recorder {
  std::vector<std::string> order;
  // Empty before the start event and also when the server sends no length; the order list tells
  // the two apart.
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  int chunks = 0;

  // The callbacks hold this object's address, so the recorder must stay in place until the
  // download has returned.
  DownloadProgress progress() {
    return {.started =
                [this](std::optional<std::uint64_t> n) {
                  order.push_back("Started");
                  length = n;
                },
            .chunk =
                [this](std::size_t n) {
                  // Runs of chunks become one entry: Started and three chunks give Started,
                  // Progress. The start event has to come first, as back() needs a list that is
                  // not empty.
                  if (order.back() != "Progress") order.push_back("Progress");
                  received += n;
                  ++chunks;
                },
            .finished = [this] { order.push_back("Finished"); }};
  }
};

TEST(FillEndpointTest, ReplacesEveryPlaceholderPlainOrEncoded) {
  struct Case {
    std::string endpoint;
    std::string filled;
  } cases[] = {
      {"https://h/api/desktop-update/{{target}}-{{arch}}",
       "https://h/api/desktop-update/linux-x86_64"},
      {"https://h/u?v={{current_version}}&k={{bundle_type}}&again={{target}}{{target}}",
       "https://h/u?v=26.10.2301&k=unknown&again=linuxlinux"},
      {"https://h/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7Bcurrent_version%7D%7D",
       "https://h/linux/x86_64/26.10.2301"},
      {"https://h/{{unknown}}/{target}", "https://h/{{unknown}}/{target}"},
  };
  // Only the version is passed in; linux, x86_64 and unknown come from fill_endpoint itself.
  // Encoded braces count with upper-case and lower-case hex digits alike, while unknown names and
  // single braces stay as they are.
  for (const auto& c : cases) EXPECT_EQ(fill_endpoint(c.endpoint, "26.10.2301"), c.filled);
}

TEST(UpdaterSettingsTest, BuiltInFeedAndKeyWithEnvironmentOverrides) {
  const AppContext ctx = build_app_context({});
  const json& plugins = ctx.config.plugins;
  EXPECT_EQ(plugins.size(), 2u);
  EXPECT_EQ(
      plugins["updater"],
      (json{{"endpoints", {"https://api.quorvelle.app/api/desktop-update/{{target}}-{{arch}}"}},
            {"pubkey", kUpdatePublicKey},
            {"windows", {{"installMode", "passive"}}}}));
  const std::string pubkey = plugins["updater"]["pubkey"];
  // The setting is Base64 of the whole public-key file, comment line included: 152 characters hold
  // 112 to 114 bytes, while the key line alone has 56.
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_TRUE(minisign::decode_public_key(pubkey).has_value());
  auto url = boost::urls::parse_uri(
      fill_endpoint(plugins["updater"]["endpoints"][0].get<std::string>(), ctx.config.version));
  // Also shows that no placeholder was left over, since braces are not allowed in a URI.
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->path(), "/api/desktop-update/linux-x86_64");

  const char* names[] = {"QUORVELLE_UPDATER_ENDPOINT", "QUORVELLE_UPDATER_PUBKEY",
                         "QUORVELLE_UPDATER_CA_FILE", "QUORVELLE_UPDATER_INSTALL_DIR"};
  {
    // Unset and empty variables leave the built-in settings.
    test::ScopedEnv a(names[0], nullptr), b(names[1], ""), c(names[2], nullptr), d(names[3], "");
    const UpdaterSettings s = updater_settings_from(ctx.config);
    EXPECT_EQ(s.endpoints, std::vector<std::string>{kUpdateEndpoint});
    EXPECT_EQ(s.pubkey, kUpdatePublicKey);
    EXPECT_EQ(s.current_version, "26.10.2301");
    EXPECT_TRUE(s.extra_ca_file.empty());
    EXPECT_TRUE(s.install_dir.empty());
  }
  test::ScopedEnv a(names[0], "https://127.0.0.1:1/feed"), b(names[1], "key"),
      c(names[2], "/tmp/ca.pem"), d(names[3], "/tmp/app");
  // Read from the same ctx.config as above, so the variables are looked up at each call and not
  // when the context is built.
  const UpdaterSettings s = updater_settings_from(ctx.config);
  EXPECT_EQ(s.endpoints, std::vector<std::string>{"https://127.0.0.1:1/feed"});
  EXPECT_EQ(s.pubkey, "key");
  EXPECT_EQ(s.extra_ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s.install_dir, "/tmp/app");
}

// Adds nothing to the fixture and only gives these tests a suite name of their own.
class UpdaterTest : public test::FeedFixture {};

TEST_F(UpdaterTest, AsksTheFeedAndComparesVersions) {
  struct Case {
    std::string offered;
    // Parts are compared as numbers: 26.9.9999 is older than 26.10.2301 although 9 sorts after 1
    // as text. A pre-release comes before its release, so 26.10.2301-rc.1 is not newer than the
    // running version but 26.10.2302-beta.1 is. A leading v is accepted, and build text after the
    // plus sign does not count.
    bool newer;
  } cases[] = {
      {"26.10.2301", false},
      {"26.10.2302", true},
      {"26.9.9999", false},
      {"26.10.2300", false},
      {"27.0.0", true},
      {"26.11.0", true},
      {"v26.10.2302", true},
      {"26.10.2302-beta.1", true},
      {"26.10.2301-rc.1", false},
      {"26.10.2302+build.7", true},
      {"26.10.2301+build.7", false},
  };
  // One updater takes all cases, so each check replaces the result of the one before. The last two
  // matter most: 26.10.2302+build.7 is found, and then 26.10.2301+build.7 has to clear it again
  // for the download below to be refused.
  Updater updater(settings());
  for (const auto& c : cases) {
    publish(c.offered, "unused", "unused");
    auto found = updater.check(30000ms);
    ASSERT_TRUE(found.has_value()) << c.offered << ": " << error_of(found);
    // Two layers: the outer result says that the check worked, the inner optional that something
    // newer is offered.
    ASSERT_EQ(found->has_value(), c.newer) << c.offered;
    if (c.newer) {
      EXPECT_EQ((*found)->current_version, "26.10.2301");
      // The version is kept as the feed wrote it, with its leading v or suffix, and not in a
      // normal form.
      EXPECT_EQ((*found)->version, c.offered);
      EXPECT_EQ((*found)->date, "2026-12-01T08:00:00Z");
      EXPECT_EQ((*found)->body, "修复若干问题");
    }
  }
  // As many requests as cases, all to the feed address: a check never fetches the package.
  EXPECT_EQ(server_->requests(), std::vector<std::string>(std::size(cases), kFeedPath));
  // The last check found nothing newer, so there is nothing to download.
  EXPECT_EQ(error_of(updater.download(0ms, {})), kNothingToDownloadText);

  // Notes and date may be absent; the record may name the package directly.
  FakeResponse direct;
  direct.body = json{{"version", "26.10.2302"}, {"url", "https://x/p"}, {"signature", "s"}}.dump();
  server_->set(kFeedPath, direct);
  // A timeout of zero does not end the check at once; this call still has to get its answer.
  auto found = updater.check(0ms);
  ASSERT_TRUE(found && *found) << error_of(found);
  EXPECT_EQ((*found)->date, std::nullopt);
  EXPECT_EQ((*found)->body, std::nullopt);
  EXPECT_EQ((*found)->url, "https://x/p");

  // No content: nothing newer.
  FakeResponse none;
  none.status = 204;
  server_->set(kFeedPath, none);
  found = updater.check(0ms);
  ASSERT_TRUE(found.has_value()) << error_of(found);
  EXPECT_FALSE(found->has_value());
}

TEST_F(UpdaterTest, UnsafeOrMissingEndpointsAreRefusedBeforeAnyRequest) {
  // The same server reached without TLS: the text after the last colon of its base address is the
  // port, and only the scheme differs from the accepted endpoint.
  const std::string plain =
      "http://127.0.0.1:" + server_->base_url().substr(server_->base_url().rfind(':') + 1) +
      "/api/desktop-update/{{target}}-{{arch}}";
  struct Case {
    // One bad address refuses the whole list. In the third case a good endpoint stands first, and
    // still nothing may be asked.
    std::vector<std::string> endpoints;
    std::string error;
  } cases[] = {
      {{}, kNoEndpointsText},
      {{plain}, kInsecureEndpointText},
      {{endpoint(), plain}, kInsecureEndpointText},
      {{"ftp://127.0.0.1/feed"}, kInsecureEndpointText},
      {{"127.0.0.1/feed"}, kInsecureEndpointText},
  };
  publish("27.0.0", "unused", "unused");
  for (const auto& c : cases) {
    auto s = settings();
    s.endpoints = c.endpoints;
    Updater updater(s);
    EXPECT_EQ(error_of(updater.check(30000ms)), c.error) << ::testing::PrintToString(c.endpoints);
  }
  // Counts connections and not requests, so even a connection closed before any request was sent
  // would show.
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(UpdaterTest, FeedsWithoutAValidReleaseFail) {
  const json linux_entry = {{"url", "https://x/p.tar.gz"}, {"signature", "s"}};
  // The cases go from bodies that are not a JSON object, through missing or mistyped fields, to
  // wrong answers from the server. The last one has a complete release in its body and fails on
  // status 500 alone. A release without this platform gets a message of its own that names the
  // platform.
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {200, "<html>maintenance</html>", kInvalidReleaseText},
      {200, "[]", kInvalidReleaseText},
      {200, R"({"notes":"no version"})", kInvalidReleaseText},
      {200, R"({"version":26})", kInvalidReleaseText},
      {200, json{{"version", "latest"}, {"platforms", {{"linux-x86_64", linux_entry}}}}.dump(),
       kInvalidReleaseText},
      {200, R"({"version":"27.0.0"})", kInvalidReleaseText},
      {200, R"({"version":"27.0.0","url":"https://x/p"})", kInvalidReleaseText},
      {200, R"({"version":"27.0.0","platforms":[]})", kInvalidReleaseText},
      {200, R"({"version":"27.0.0","notes":5,"url":"https://x/p","signature":"s"})",
       kInvalidReleaseText},
      {200, R"({"version":"27.0.0","platforms":{"linux-x86_64":{"url":"https://x/p"}}})",
       kInvalidReleaseText},
      {200, json{{"version", "27.0.0"}, {"platforms", {{"windows-x86_64", linux_entry}}}}.dump(),
       "更新信息中没有适用于 linux-x86_64 的安装包"},
      {404, "", kInvalidReleaseText},
      {500, json{{"version", "27.0.0"}, {"platforms", {{"linux-x86_64", linux_entry}}}}.dump(),
       kInvalidReleaseText},
  };
  Updater updater(settings());
  for (const auto& c : cases) {
    FakeResponse r;
    r.status = c.status;
    r.body = c.body;
    server_->set(kFeedPath, r);
    EXPECT_EQ(error_of(updater.check(30000ms)), c.error) << c.status << " " << c.body;
  }
  // A missing platform does not matter while nothing newer is offered.
  FakeResponse same;
  // The version equals the running one, so the check must end before it looks for a platform
  // entry.
  same.body = json{{"version", "26.10.2301"}, {"platforms", json::object()}}.dump();
  server_->set(kFeedPath, same);
  EXPECT_EQ(error_of(updater.check(0ms)), "<ok>");
}

TEST_F(UpdaterTest, LaterEndpointsAnswerWhenEarlierOnesFail) {
  publish("27.0.0", "unused", "unused");
  auto s = settings();
  s.endpoints = {server_->base_url() + "/gone", endpoint()};
  Updater updater(s);
  auto found = updater.check(30000ms);
  ASSERT_TRUE(found && *found) << error_of(found);
  // Endpoints are asked one after another in the order of the list, and the failure of the first
  // is not reported once the second has answered.
  EXPECT_EQ(server_->requests(), (std::vector<std::string>{"/gone", kFeedPath}));
}

// A feed address where nothing listens: a port taken from the system and given back.
std::string unreachable_feed_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0 from the initialiser, which makes bind choose a free one; getsockname then
  // writes the chosen port back into addr.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/feed";
}

TEST_F(UpdaterTest, AnUnreachableFeedIsLoggedOncePerRunAndStillAnswersWithItsError) {
  std::ostringstream logged;
  // The logger is shared by name with the updater's own code, so its level and sinks must be put
  // back before the test ends.
  auto lg = log::logger("shell::updater");
  const auto level = lg->level();
  // Lets messages of every level through, so a repeat at a lower level would be counted as well.
  lg->set_level(spdlog::level::trace);
  lg->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  auto s = settings();
  s.endpoints = {unreachable_feed_url()};
  {
    Updater updater(s);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NE(error_of(updater.check(30000ms)), "<ok>") << "check " << i;
    }
  }
  // Copied before the second updater runs, so that its message does not count for the first.
  const std::string first_run = logged.str();
  // A new run (a new updater) may say it once more.
  Updater next_run(s);
  EXPECT_NE(error_of(next_run.check(30000ms)), "<ok>");
  // Takes off the sink added above, which points at a local stream and must not outlive it. An
  // ASSERT between the two would return early and leave it in the logger.
  lg->sinks().pop_back();
  lg->set_level(level);

  const auto lines = [](const std::string& text) {
    // Each message ends with a newline, so newlines count messages.
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(lines(first_run), 1) << first_run;
  EXPECT_NE(first_run.find("unreachable"), std::string::npos) << first_run;
  // The default pattern writes the level in square brackets, so this and the next line show that a
  // feed out of reach is logged neither as an error nor as a warning.
  EXPECT_EQ(first_run.find("[error]"), std::string::npos) << first_run;
  EXPECT_EQ(first_run.find("[warning]"), std::string::npos) << first_run;
  EXPECT_EQ(lines(logged.str()), 2) << logged.str();
}

TEST_F(UpdaterTest, DownloadsVerifiesAndInstalls) {
  struct Case {
    std::string what;
    bool legacy;
    bool chunked;
  } cases[] = {
      {"prehashed signature", false, false},
      {"legacy signature", true, false},
      {"no content length", false, true},
  };
  const std::string package = new_package();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before has replaced the program, so each one starts again from the old one.
    fs::remove_all(install_dir());
    test::write_file(install_dir() / "quorvelle_desktop", "old program");
    publish("26.10.2302", package, sign(package, nullptr, c.legacy));
    if (c.chunked) {
      // Must come after publish, whose answer for the package address it replaces. A chunked
      // answer has no Content-Length, so the start event carries no length.
      FakeResponse r;
      r.body = package;
      r.chunked = true;
      server_->set(kPackagePath, r);
    }
    Updater updater(settings());
    ASSERT_EQ(error_of(updater.install()), kNothingToInstallText);
    auto found = updater.check(30000ms);
    ASSERT_TRUE(found && *found) << error_of(found);

    Recorder rec;
    ASSERT_EQ(error_of(updater.download(300000ms, rec.progress())), "<ok>");
    EXPECT_EQ(rec.order, (std::vector<std::string>{"Started", "Progress", "Finished"}));
    EXPECT_EQ(rec.length, c.chunked ? std::nullopt : std::optional<std::uint64_t>(package.size()));
    EXPECT_EQ(rec.received, package.size());
    // The package has to be larger than one read; otherwise the collapsed Progress entry would
    // prove little.
    EXPECT_GT(rec.chunks, 1);
    expect_old_program();  // downloading installs nothing

    ASSERT_EQ(error_of(updater.install()), "<ok>");
    expect_new_program();
    // A successful install uses the package up, so another one needs a new download.
    EXPECT_EQ(error_of(updater.install()), kNothingToInstallText);
  }
}

TEST_F(UpdaterTest, PackagesThatDoNotVerifyAreNeverInstalled) {
  const std::string package = new_package();
  // Kept in a folder of its own, apart from the fixture's key files.
  const auto other = test::make_minisign_key(dir_ / "other");
  const std::string good = sign(package);
  std::string edited = test::unbase64(good);
  // Changes one letter in the signature file's text: "trusted comment: release" is 24 characters
  // long and so is its replacement. The signature covers this comment, so the edit alone has to
  // break it.
  edited.replace(edited.find("trusted comment: release"), 24, "trusted comment: Release");

  struct Case {
    std::string what;
    std::string served;     // the bytes the package address serves
    std::string signature;  // the feed's signature text
    std::string pubkey;     // the configured key; the fixture's when empty
    std::string error;
  } cases[] = {
      {"another key", package, sign(package, &other), "", "签名密钥与公钥不符"},
      {"tampered package", package.substr(0, package.size() - 1) + "x", good, "", "签名校验失败"},
      {"another package", test::make_tar_gz({test::tar_file("quorvelle_desktop", "evil", 0755)}),
       good, "", "签名校验失败"},
      {"edited trusted comment", package, test::base64(edited), "", "签名校验失败"},
      {"no signature at all", package, "", "", "签名格式无效"},
      {"signature of another file", package, sign("other bytes"), "", "签名校验失败"},
      {"broken configured key", package, good, "dW50cnVzdGVk", "公钥格式无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    publish("26.10.2302", c.served, c.signature);
    auto s = settings();
    if (!c.pubkey.empty()) s.pubkey = c.pubkey;
    Updater updater(s);
    auto found = updater.check(30000ms);
    // The check succeeds in every case, even with a broken key: it reads the feed, and the
    // signature is not judged before the download.
    ASSERT_TRUE(found && *found) << error_of(found);
    EXPECT_EQ(error_of(updater.download(300000ms, {})), c.error);
    // The refused bytes are not kept, so install finds nothing to work on.
    EXPECT_EQ(error_of(updater.install()), kNothingToInstallText);
    expect_old_program();
  }
}

TEST_F(UpdaterTest, AFailedDownloadKeepsNothing) {
  const std::string package = new_package();
  publish("26.10.2302", package, sign(package));
  FakeResponse missing;
  missing.status = 404;
  server_->set(kPackagePath, missing);
  Updater updater(settings());
  auto found = updater.check(30000ms);
  ASSERT_TRUE(found && *found) << error_of(found);
  Recorder rec;
  EXPECT_EQ(error_of(updater.download(300000ms, rec.progress())), "下载更新包失败：HTTP 404");
  // No event comes before the server has answered with success, so a 404 leaves the recorder
  // empty.
  EXPECT_TRUE(rec.order.empty());
  EXPECT_EQ(error_of(updater.install()), kNothingToInstallText);

  // The same release downloads once the server has it.
  publish("26.10.2302", package, sign(package));
  // There is no new check in between: a failed download keeps the release that was found.
  ASSERT_EQ(error_of(updater.download(300000ms, {})), "<ok>");
  ASSERT_EQ(error_of(updater.install()), "<ok>");
  expect_new_program();
}

TEST_F(UpdaterTest, OneDownloadOrInstallAtATime) {
  const std::string package = new_package();
  publish("26.10.2302", package, sign(package));
  Updater updater(settings());
  auto found = updater.check(30000ms);
  ASSERT_TRUE(found && *found) << error_of(found);

  // The first download stops in its start event until the second calls have been made.
  std::promise<void> started, go;
  DownloadProgress held;
  // Runs on the downloading thread and holds it there. It refers to the two promises, which
  // therefore have to outlive the download.
  held.started = [&](std::optional<std::uint64_t>) {
    started.set_value();
    go.get_future().wait();
  };
  // The launch policy matters: a deferred call would not run before get(), and the start event
  // would never come.
  auto first = std::async(std::launch::async, [&] { return updater.download(300000ms, held); });
  // An ASSERT could hang here: leaving early would destroy the future, which waits for a download
  // that itself waits for go.
  EXPECT_EQ(started.get_future().wait_for(120s), std::future_status::ready);
  // The second call is refused at once instead of waiting its turn, and it leaves the first
  // download unharmed.
  EXPECT_EQ(error_of(updater.download(300000ms, {})), "更新正在进行中，请稍候");
  EXPECT_EQ(error_of(updater.install()), "更新正在进行中，请稍候");
  go.set_value();
  EXPECT_EQ(error_of(first.get()), "<ok>");
  ASSERT_EQ(error_of(updater.install()), "<ok>");
  expect_new_program();
}

}  // namespace
}  // namespace qv::shell
