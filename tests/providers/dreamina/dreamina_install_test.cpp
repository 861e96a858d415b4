/*
 * Checks the one-click install: a pinned build is downloaded over HTTPS, compared with its size
 * and SHA-256 digest, moved into ~/bin and then run once. The build is a shell script that writes
 * its arguments to a marker file, so a test can tell whether downloaded bytes were executed. A
 * local server provides good, damaged and stalled downloads, and the events sent on the way are
 * collected for comparison. The shared setup object links the installs, which is how a cancel or a
 * newer install reaches the one in progress.
 */
#include "providers/dreamina/dreamina_install.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <future>
#include <mutex>

#include "common/generation_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "fakes/https_server.h"
#include "support/runtime.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Both the pin's URL and the server's answers are built on this path, so the two must agree.
constexpr char kTarget[] = "/cdn/dreamina_cli_beta/dreamina_cli_linux_amd64";

// Two lower-case digits for each byte with the leading zero kept, so byte 10 gives "0a" and the
// 32-byte digest gives 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

class DreaminaInstall : public ::testing::Test {
 protected:
  DreaminaInstall() {
    // The certificate signs itself, so the same file serves as the server's identity and, through
    // extra_ca_file, as the authority the download trusts.
    test::make_self_signed_certificate(box.scratch() / "cert.pem", box.scratch() / "cert.key");
    server.emplace(box.scratch() / "cert.pem", box.scratch() / "cert.key");
    // The installed file is found in ~/bin, not through the variable.
    box.set_env("QUORVELLE_DREAMINA_BINARY", nullptr);
    box.set_env("HOME", home.c_str());
    box.set_env("PATH", "/usr/bin:/bin");
    // Size and digest are taken from the script itself, so a download passes only if it delivers
    // exactly these bytes.
    config.pin = DreaminaPin{server->base_url() + kTarget, cli.size(), sha256_hex(cli)};
    config.install_dir = home / "bin";
    config.extra_ca_file = box.scratch() / "cert.pem";
    // Room for the installed CLI's version run on a loaded machine: no run here hangs.
    config.limits.short_run = 60s;
  }
  ~DreaminaInstall() override { rt.shutdown(); }

  Result<cli::CliHealth> install() { return install_with(config); }
  Result<cli::CliHealth> install_with(const DreaminaInstallConfig& c) {
    return test::run_task(rt, dreamina_install(
                                  setup,
                                  [this](std::string_view name, json payload) {
                                    // The callback may run on a runtime thread while the test
                                    // reads the events, so both sides take the lock.
                                    std::lock_guard lock(mu);
                                    events.emplace_back(std::string(name), std::move(payload));
                                  },
                                  c));
  }
  // Returns copies of the progress lines in the order they were sent, and checks on the way that
  // each belongs to the install stage.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) {
      if (name == kSetupProgressEvent) {
        EXPECT_EQ(payload["stage"], "install");
        out.push_back(payload["line"]);
      }
    }
    return out;
  }
  int health_events() {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& e : events) n += e.first == kHealthChangedEvent;
    return n;
  }
  fs::path target() const { return home / "bin" / "dreamina"; }
  fs::path tmp() const { return home / "bin" / ".dreamina.tmp"; }

  // Members are initialised in the order of declaration: home and marker need the sandbox, and the
  // script needs the marker's path. Moving one above what it depends on would read an object not
  // yet built.
  test::DreaminaSandbox box;
  fs::path home = box.scratch() / "home";
  fs::path marker = box.scratch() / "ran";
  // A "CLI" that leaves a mark when anything runs it.
  std::string cli = "#!/bin/sh\necho \"$@\" >> '" + marker.string() + "'\nexit 0\n";
  std::optional<test::FakeHttpsServer> server;
  DreaminaInstallConfig config;
  DreaminaSetup setup;
  Runtime rt{2, 2};
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
};

TEST_F(DreaminaInstall, AVerifiedBuildIsPlacedExecutableAndChecked) {
  test::FakeResponse r;
  r.body = cli;
  // Rounds up so that the body goes out in three pieces at most: 100 bytes would go as 34, 34 and
  // 32. With the delay between pieces, progress has a chance to show up in steps.
  r.piece_bytes = (cli.size() + 2) / 3;
  r.piece_delay = 30ms;
  server->set(kTarget, r);
  // An older CLI is already in place, so the install has to replace a file and not just create
  // one.
  test::write_file(target(), "old");
  auto got = install();
  ASSERT_TRUE(got) << format_app_error(got.error());
  EXPECT_EQ(*got, cli::CliHealth::healthy());
  EXPECT_EQ(test::read_file(target()), cli);
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(tmp()));
  // One line with one word: the new file ran once, as "version". The healthy result therefore
  // rests on that run, without a login probe.
  EXPECT_EQ(test::read_file(marker), "version\n");
  const auto l = lines();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l.front(), "下载 " + config.pin->url);
  EXPECT_EQ(l.back(), "下载完成，验证中…");
  // Covers the lines between the first and the last, which must be percentages; the final one of
  // them is checked for 100%.
  for (std::size_t i = 1; i + 1 < l.size(); ++i) EXPECT_TRUE(l[i].ends_with("%")) << l[i];
  EXPECT_EQ(l[l.size() - 2], "下载 100%");
  EXPECT_EQ(health_events(), 1);
}

TEST_F(DreaminaInstall, AnythingButThePinnedBuildLeavesTheOldCliAndRunsNothing) {
  struct Case {
    const char* name;
    test::FakeResponse response;
    const char* error_start;
    bool tmp_left;
  };
  test::FakeResponse wrong, shorter, longer, cut, missing, unknown_length;
  // Has the right length, so the digest is what must catch it.
  wrong.body = std::string(cli.size(), 'x');
  shorter.body = cli.substr(0, cli.size() - 1);
  longer.body = cli + "extra";
  cut.body = cli;
  cut.break_after = cli.size() / 2;
  missing.status = 404;
  unknown_length.body = cli + "!";
  // A chunked answer announces no length, so the excess shows only while the body arrives.
  unknown_length.chunked = true;
  // Only the download that breaks off is expected to leave its temporary file; a refused one is
  // cleaned away.
  const Case cases[] = {
      {"wrong digest", wrong, "即梦: 下载的 dreamina 校验值不符，已丢弃，未安装", false},
      {"short body", shorter, "即梦: 下载的 dreamina 大小不符", false},
      {"long body", longer, "即梦: 下载的 dreamina 大于校验值", false},
      {"long body of unknown length", unknown_length, "即梦: 下载的 dreamina 大于校验值", false},
      {"cut body", cut, "即梦: 下载中断: ", true},
      {"404", missing, "即梦: 下载失败 HTTP 404 Not Found", false},
  };
  for (const auto& c : cases) {
    // Each case starts from the same state. Without the removal of the temporary file, the one
    // left by the cut download would fail the 404 case.
    test::write_file(target(), "old CLI");
    ::chmod(target().c_str(), 0755);
    fs::remove(tmp());
    server->set(kTarget, c.response);
    auto got = install();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(format_app_error(got.error()).starts_with(c.error_start))
        << c.name << ": " << format_app_error(got.error());
    EXPECT_EQ(test::read_file(target()), "old CLI") << c.name;
    EXPECT_EQ(fs::exists(tmp()), c.tmp_left) << c.name;
    // The marker would exist if the refused bytes had been run.
    EXPECT_FALSE(fs::exists(marker)) << c.name;
  }
  EXPECT_EQ(health_events(), 0);
}

TEST_F(DreaminaInstall, ABuildWithoutAPinRefuses) {
  config.pin.reset();
  auto got = install();
  ASSERT_FALSE(got);
  EXPECT_EQ(format_app_error(got.error()),
            "即梦: 此版本未内置经过校验的即梦 CLI 下载，无法一键安装");
  // The refusal comes before the network is touched and before progress is reported.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(lines().empty());
}

TEST_F(DreaminaInstall, CancelWhileDownloadingAndANewerInstallPushesTheOlderAside) {
  test::FakeResponse stall;
  stall.body = cli;
  // The peer sends four bytes and then goes silent, so the download stays open until something
  // cancels it.
  stall.stall_after = 4;
  server->set(kTarget, stall);
  cancel_dreamina_setup(setup);  // nothing running: nothing happens
  // install() blocks until the task ends, so it needs a thread of its own for the test to cancel
  // it meanwhile.
  auto first = std::async(std::launch::async, [this] { return install(); });
  ASSERT_TRUE(test::eventually([&] { return server->requests().size() == 1; }));
  // The temporary file shows that the download has begun writing, so the cancel lands in the
  // middle of it and the clean-up has something to remove.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(tmp()); }));
  cancel_dreamina_setup(setup);
  auto got = first.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(format_app_error(got.error()), "即梦: 已取消");
  EXPECT_FALSE(fs::exists(tmp()));
  EXPECT_EQ(health_events(), 0);

  // The stalled peer holds its one connection: the next installs use peers of their own.
  test::FakeHttpsServer stalled(box.scratch() / "cert.pem", box.scratch() / "cert.key");
  test::FakeHttpsServer good(box.scratch() / "cert.pem", box.scratch() / "cert.key");
  stalled.set(kTarget, stall);
  test::FakeResponse whole;
  whole.body = cli;
  good.set(kTarget, whole);
  // The copies differ in their URL alone. Both installs use the same folder and the same setup
  // object, through which the newer one cancels the older.
  DreaminaInstallConfig first_config = config, second_config = config;
  first_config.pin->url = stalled.base_url() + kTarget;
  second_config.pin->url = good.base_url() + kTarget;
  auto older = std::async(std::launch::async, [&] { return install_with(first_config); });
  // Makes sure the older install is under way first; otherwise the two could start in the opposite
  // order and cancel the wrong one.
  ASSERT_TRUE(test::eventually([&] { return stalled.requests().size() == 1; }));
  auto newer = install_with(second_config);  // pushes the stalled one aside, then succeeds
  EXPECT_EQ(format_app_error(older.get().error()), "即梦: 已取消");
  ASSERT_TRUE(newer) << format_app_error(newer.error());
  EXPECT_EQ(*newer, cli::CliHealth::healthy());
  // Both installs write to the same folder, so the whole file here shows that cancelling the older
  // one did not damage the newer one's result.
  EXPECT_EQ(test::read_file(target()), cli);
}

}  // namespace
}  // namespace qv::providers::dreamina
