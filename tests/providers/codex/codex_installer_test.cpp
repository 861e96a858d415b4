/*
 * Installs the CLI from a local HTTPS registry into a scratch profile and checks the health
 * result, the progress events and the files left behind. An install reads the latest version, then
 * the platform document, downloads and verifies the archive, unpacks it, swaps it in and runs it
 * once; if that route fails, npm is tried when there is one. Failures come back as an unhealthy
 * result, while a cancel or a second concurrent install is an error. The cases share one setup
 * slot per fixture, and responses set on the registry stay until replaced.
 */
#include "providers/codex/codex_installer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "fakes/codex/codex_sandbox.h"
#include "fakes/npm/npm_registry.h"
#include "providers/codex/codex_setup_slot.h"
#include "providers/codex/codex_tarball.h"
#include "providers/codex/registry_documents.h"
#include "support/runtime.h"

namespace qv::providers::codex {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeResponse;

// Collects events from the install, which may report on another thread while the test thread is
// still polling, so every access to the list takes the lock.
struct Recorder {
  mutable std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  codex::CodexEventEmitter emitter() {
    // Holds a pointer to the recorder, which must therefore outlive any install using it.
    return [this](std::string_view name, json payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), std::move(payload));
    };
  }
  std::vector<json> progress() const {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& [name, payload] : events) {
      if (name == "codex://setup-progress") out.push_back(payload);
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Takes no lock here, since progress() locks and returns a copy; locking this mutex a second
    // time on the same thread would be undefined.
    for (const auto& p : progress()) out.push_back(p["line"]);
    return out;
  }
  bool saw(const std::string& name) const {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      if (e.first == name) return true;
    }
    return false;
  }
};

class CodexInstaller : public ::testing::Test {
 protected:
  // The registry is built from the sandbox's scratch path, so box has to be declared before it.
  CodexInstaller() : registry(box.scratch().path()) {
    // The CLI is found where the install puts it, and nowhere else: PATH offers python3 (for the
    // fake CLI's first line) but no codex and no npm.
    const fs::path pybin = box.scratch() / "pybin";
    fs::create_directories(pybin);
    fs::create_symlink("/usr/bin/python3", pybin / "python3");
    box.set_env("PATH", pybin.string());
    // Cleared so that a setting on the developer's machine cannot point the search at a real CLI
    // or npm.
    box.set_env("QUORVELLE_CODEX_BINARY", nullptr);
    box.set_env("QUORVELLE_NPM_BINARY", nullptr);
    // Global npm installs land in the scratch folder. The lower-case spelling is cleared below
    // because npm reads both, and a leftover one could win.
    box.set_env("NPM_CONFIG_PREFIX", (box.scratch() / "npm-prefix").string());
    box.set_env("npm_config_prefix", nullptr);
    // One registry with its own certificate authority, so the HTTPS requests stay on this machine
    // and can still be verified.
    config.registries = {registry.base()};
    config.extra_ca_file = registry.ca_file();
  }
  ~CodexInstaller() override { rt.shutdown(); }

  // Blocks until the install has ended. The setup is the fixture's, so a call from another thread
  // competes for the same slot.
  Result<cli::CliHealth> install() {
    return test::run_task(rt, codex_install(setup, rec.emitter(), config));
  }
  fs::path installed_cli() const {
    return box.app_data() / "codex-cli/vendor/x86_64-unknown-linux-musl/bin/codex";
  }
  void use_fake_npm() {
    box.set_env("QUORVELLE_NPM_BINARY", (fs::path(QV_SOURCE_DIR) / "tests/fakes/npm/npm").string());
  }

  test::CodexSandbox box;
  test::FakeNpmRegistry registry;
  Runtime rt{2, 2};
  Recorder rec;
  CodexInstallConfig config;
  codex::CodexSetup setup;
};

TEST_F(CodexInstaller, InstallsTheStandaloneBuildAndReplacesTheOldOne) {
  // Plants an earlier install, which must be gone as a whole afterwards: the new build replaces
  // the folder and is not merged into it.
  test::write_file(box.app_data() / "codex-cli/vendor/old/bin/codex", "old");
  const std::string tgz = test::make_tgz(test::standalone_package_entries());
  registry.serve_release("", "1.2.3", FakeResponse{.body = tgz});
  auto health = install();
  ASSERT_TRUE(health) << format_app_error(health.error());
  EXPECT_EQ(*health, cli::CliHealth::healthy());
  EXPECT_EQ(cli::serialize_cli_health(*health).dump(), R"({"ok":true,"reason":""})");
  EXPECT_TRUE(fs::exists(installed_cli()));
  EXPECT_FALSE(fs::exists(box.app_data() / "codex-cli/vendor/old"));
  // Neither the unpacking folder nor the set-aside old version may remain, whereas the downloaded
  // archive is kept, as the next check shows.
  for (const char* gone : {"codex-cli.tmp", "codex-cli.old"}) {
    EXPECT_FALSE(fs::exists(box.app_data() / gone)) << gone;
  }
  EXPECT_EQ(test::read_file(box.app_data() / "codex-cli.download/codex.tgz"), tgz);
  const auto p = rec.progress();
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(p.front(),
            (json{{"stage", "install"}, {"line", "正在获取最新版本…"}, {"percent", nullptr}}));
  // The test archive is far below half a megabyte, so the announced size rounds to 0.
  EXPECT_EQ(p[1]["line"], "开始下载，约 0 MB");
  // The percentage is null until the download starts, then 0. It stops at 99 while the digest is
  // checked, and 100 is kept for the finished install.
  EXPECT_EQ(p[1]["percent"], 0);
  EXPECT_EQ(p[p.size() - 2],
            (json{{"stage", "install"}, {"line", "下载完成，校验中…"}, {"percent", 99}}));
  EXPECT_EQ(p.back(),
            (json{{"stage", "install"}, {"line", "codex 1.2.3 安装完成"}, {"percent", 100}}));
  EXPECT_TRUE(rec.saw("codex://health-changed"));
  // The installed CLI was checked through the launcher, in the private profile.
  const auto runs = box.records();
  ASSERT_FALSE(runs.empty());
  // The last process started is the health check of the new CLI, and it already runs with the
  // private CODEX_HOME.
  EXPECT_EQ(runs.back()["argv"], json::array({"--version"}));
  EXPECT_EQ(runs.back()["env"]["CODEX_HOME"], box.codex_home().string());
}

TEST_F(CodexInstaller, StandaloneFailures) {
  const std::string good = test::make_tgz(test::standalone_package_entries());
  const std::string version_doc = R"({"version":"1.2.3"})";
  const std::string latest = "/@openai/codex/latest";
  const std::string platform_doc = "/@openai/codex/1.2.3-linux-x64";
  auto with = [&](std::vector<test::TarEntry> extra) {
    auto entries = test::standalone_package_entries();
    for (auto& e : extra) entries.push_back(std::move(e));
    return test::make_tgz(entries);
  };
  auto failing_cli = test::standalone_package_entries();
  // Relies on the second entry being the CLI script. The archive stays well formed and its digest
  // matches, so the failure shows up when the CLI is run.
  failing_cli[1].data = "#!/bin/sh\nexit 1\n";
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string reason;  // after "<base>: codex: "
    std::optional<fs::path> must_not_exist = std::nullopt;
  };
  const fs::path outside = box.scratch() / "outside";
  // The sandbox has no npm, so the standalone reason comes back alone. The rows follow the steps
  // of an install, each getting a little further than the documents allowed before.
  const std::vector<Case> cases = {
      {"latest document missing",
       [&] { registry.server().set(latest, {.status = 404, .body = "x"}); },
       "获取版本信息失败: HTTP 404（" + registry.base() + latest + "）"},
      {"latest document not JSON", [&] { registry.server().set(latest, {.body = "<html>"}); },
       "解析版本信息失败: expected value at line 1 column 1"},
      {"no version", [&] { registry.server().set(latest, {.body = R"({"version":7})"}); },
       "版本信息缺少 version 字段"},
      {"no tarball address",
       [&] {
         registry.server().set(latest, {.body = version_doc});
         registry.server().set(platform_doc, {.body = R"({"dist":{"integrity":"sha512-x"}})"});
       },
       "平台包信息缺少 tarball 地址"},
      {"no integrity: nothing is downloaded or run",
       [&] {
         registry.server().set(latest, {.body = version_doc});
         registry.server().set(
             platform_doc,
             {.body = json{{"dist", {{"tarball", registry.tarball_url("")}}}}.dump()});
         // The archive is there to be fetched, so the absence of a request for it means the
         // install stopped by itself.
         registry.server().set("/-/codex.tgz", {.body = good});
       },
       "平台包信息缺少 integrity，已停止安装"},
      {"another algorithm",
       [&] { registry.serve_release("", "1.2.3", {.body = good}, "sha1-abc"); },
       "integrity 算法不是 sha512"},
      {"a wrong digest",
       [&] {
         // A well-formed sha512 value for different content, so the format passes and the
         // comparison fails.
         registry.serve_release("", "1.2.3", {.body = good}, test::sha512_integrity("other"));
       },
       "sha512 校验失败，下载可能不完整，请重试"},
      {"an HTTP error for the tarball",
       [&] {
         registry.serve_release("", "1.2.3", {.status = 500, .body = good},
                                test::sha512_integrity(good));
       },
       "下载失败: HTTP 500（" + registry.tarball_url("") + "）"},
      {"a tarball over plain http",
       [&] {
         // The digest is right and the scheme alone is wrong, which shows that a matching digest
         // does not excuse plain HTTP.
         registry.server().set(latest, {.body = version_doc});
         registry.server().set(platform_doc,
                               {.body = json{{"dist",
                                              {{"tarball", "http://127.0.0.1:9/x.tgz"},
                                               {"integrity", test::sha512_integrity(good)}}}}
                                            .dump()});
       },
       "下载失败: 只允许 https 地址：http://127.0.0.1:9/x.tgz"},
      {"no package/vendor",
       [&] {
         registry.serve_release(
             "", "1.2.3",
             {.body = test::make_tgz({{.name = "package/package.json", .data = "{}"}})});
       },
       "tarball 结构异常（缺 package/vendor）"},
      {"the installed CLI does not run",
       [&] { registry.serve_release("", "1.2.3", {.body = test::make_tgz(failing_cli)}); },
       "安装的 codex 无法执行（--version 失败）"},
  };
  for (const auto& c : cases) {
    c.serve();
    auto health = install();
    // The call itself succeeds in every row; the failure is in the health value, whose reason
    // names the registry it came from.
    ASSERT_TRUE(health) << c.name;
    EXPECT_FALSE(health->ok) << c.name;
    EXPECT_EQ(health->reason,
              "独立版下载安装失败（" + registry.base() + ": codex: " + c.reason + "）")
        << c.name;
  }
  // Fetched by the five cases that reach the download, and not by the one without integrity.
  const auto requests = registry.server().requests();
  // The five are the other algorithm, the wrong digest, the HTTP error, the missing vendor folder
  // and the CLI that does not run. The algorithm is thus judged after the download, while a
  // missing integrity stops it beforehand. The plain HTTP address has another path and is not
  // counted.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/-/codex.tgz"), 5);
}

TEST_F(CodexInstaller, EntriesThatLeadOutOfTheFolderAreRefused) {
  const fs::path outside = box.app_data() / "outside";
  struct Case {
    std::string name;
    test::TarEntry entry;
    std::string shown;
  };
  // Each name or link target leaves the unpacking folder in its own way. In the first,
  // "package/.." is back at the root and the next ".." goes above it. The symlink sits two levels
  // down, so its third ".." leaves. A hard link's target counts from the root of the archive, so
  // one ".." is enough.
  const std::vector<Case> cases = {
      {"a step up",
       {.name = "package/../../outside/evil", .data = "x"},
       "package/../../outside/evil"},
      {"an absolute path",
       {.name = outside.string() + "/abs", .data = "x"},
       outside.string() + "/abs"},
      {"a link to an absolute place",
       {.name = "package/vendor/etc", .type = "symlink", .link = "/etc"},
       "package/vendor/etc"},
      {"a link that climbs out",
       {.name = "package/vendor/up", .type = "symlink", .link = "../../../outside"},
       "package/vendor/up"},
      {"a hard link to a file outside",
       {.name = "package/vendor/hard", .type = "hardlink", .link = "../outside/x"},
       "package/vendor/hard"},
  };
  for (const auto& c : cases) {
    auto entries = test::standalone_package_entries();
    entries.push_back(c.entry);
    registry.serve_release("", "1.2.3", {.body = test::make_tgz(entries)});
    auto health = install();
    ASSERT_TRUE(health) << c.name;
    EXPECT_EQ(health->reason, "独立版下载安装失败（" + registry.base() +
                                  ": io: tarball 含有越出解压目录的条目：" + c.shown + "）")
        << c.name;
    // Refusing must come before writing: neither the outside folder nor an installed CLI may
    // exist. This also requires the accepted link to be tested after the loop, as it does create
    // codex-cli.
    EXPECT_FALSE(fs::exists(outside)) << c.name;
    EXPECT_FALSE(fs::exists(box.app_data() / "codex-cli")) << c.name;
  }
  // A link that stays inside is fine.
  auto entries = test::standalone_package_entries();
  // The target is relative to the link's own folder, so it names the codex file beside it and
  // stays inside.
  entries.push_back({.name = "package/vendor/x86_64-unknown-linux-musl/bin/codex-link",
                     .type = "symlink",
                     .link = "codex"});
  registry.serve_release("", "1.2.3", {.body = test::make_tgz(entries)});
  auto ok = install();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok) << ok->reason;
}

TEST_F(CodexInstaller, DownloadsWithoutLengthSlowlyOrBrokenOff) {
  const std::string tgz = test::make_tgz(test::standalone_package_entries());
  // A chunked response has no Content-Length, so no percentage can be worked out: the start line
  // names no size, its percent is null, and no per-percent lines follow. Pieces of 97 bytes also
  // make the archive arrive in many reads.
  registry.serve_release("", "1.2.3",
                         {.body = tgz,
                          .chunked = true,
                          .piece_bytes = 97,
                          .piece_delay = std::chrono::milliseconds(1)});
  auto unannounced = install();
  ASSERT_TRUE(unannounced);
  EXPECT_TRUE(unannounced->ok) << unannounced->reason;
  const auto lines = rec.lines();
  EXPECT_EQ(lines.at(1), "开始下载…");
  EXPECT_EQ(rec.progress().at(1)["percent"], nullptr);
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("下载中")) << l;

  // The connection drops halfway through the body. Just the beginning of the reason is compared,
  // since its end is the network layer's own wording.
  registry.serve_release("", "1.2.3", {.body = tgz, .break_after = tgz.size() / 2});
  auto broken = install();
  ASSERT_TRUE(broken);
  const std::string prefix = "独立版下载安装失败（" + registry.base() + ": codex: 下载中断: ";
  EXPECT_TRUE(broken->reason.starts_with(prefix)) << broken->reason;
}

TEST_F(CodexInstaller, ProgressOnlyWhenTheWholePercentChanges) {
  // About 300 KiB that compress poorly, sent in small pieces: more pieces than percents.
  std::string noise;
  // A fixed seed gives the same bytes in each run. The unsigned arithmetic wraps by definition,
  // and the top byte is used because the low bits of such a generator repeat quickly and would
  // compress.
  std::uint32_t x = 12345;
  for (int i = 0; i < 300 << 10; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  auto entries = test::standalone_package_entries();
  entries.push_back({.name = "package/vendor/noise.bin", .data = noise});
  const std::string tgz = test::make_tgz(entries);
  // 300 << 10 is 307,200 bytes of noise, so pieces of 1,024 bytes make about 300 reads. One report
  // per read would exceed the 100 possible values from 0 to 99.
  registry.serve_release("", "1.2.3", {.body = tgz, .piece_bytes = 1024});
  auto health = install();
  ASSERT_TRUE(health);
  ASSERT_TRUE(health->ok) << health->reason;
  std::vector<int> percents;
  for (const auto& p : rec.progress()) {
    if (p["line"].get<std::string>().starts_with("下载中")) percents.push_back(p["percent"]);
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_LE(percents.size(), 100u);  // 0 to 99 at most
  // Strictly rising values rule out both repeats and steps back.
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
  EXPECT_LT(percents.back(), 100);
  const auto p = rec.progress();
  const auto first = std::find_if(p.begin(), p.end(), [](const json& e) {
    return e["line"].get<std::string>().starts_with("下载中");
  });
  const std::string line = (*first)["line"];
  EXPECT_TRUE(line.starts_with("下载中 " + std::to_string(percents[0]) + "%（")) << line;
  // The total is the archive size in units of 1,048,576 bytes without decimals; roughly 300 KiB is
  // 0.29 and shows as 0.
  EXPECT_TRUE(line.ends_with(fmt::format("/{:.0f} MB）", tgz.size() / 1048576.0))) << line;
}

TEST_F(CodexInstaller, TheNextRegistryIsTriedAndTheVersionStaysOneSegment) {
  // The first registry answers 503, so the install can succeed only by moving on to the second.
  registry.server().set("/mirror/@openai/codex/latest", {.status = 503, .body = "down"});
  registry.serve_release("/public", "1.2.3",
                         {.body = test::make_tgz(test::standalone_package_entries())});
  config.registries = {registry.base("/mirror"), registry.base("/public")};
  auto health = install();
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->ok) << health->reason;

  // The version comes from the server and goes into the next address. Its slashes, question mark
  // and hash must be percent-encoded, or "../" could change the path and "?" or "#" cut it short.
  // The dots may stay, since without a slash they are no path step.
  registry.server().set("/odd/@openai/codex/latest", {.body = R"({"version":"1.0/../../x?y#z"})"});
  config.registries = {registry.base("/odd")};
  (void)install();
  const auto requests = registry.server().requests();
  EXPECT_EQ(requests.back(), "/odd/@openai/codex/1.0%2F..%2F..%2Fx%3Fy%23z-linux-x64");
}

TEST_F(CodexInstaller, CancelIsSeenWhileTheBodyStallsAndASecondInstallIsRefused) {
  use_fake_npm();
  // The fake npm would leave this file on starting, which makes a fallback after the cancel
  // visible.
  box.set_env("FAKE_NPM_STARTED", (box.scratch() / "npm-started").string());
  const std::string tgz = test::make_tgz(test::standalone_package_entries());
  // The server sends 10 bytes and then goes quiet, so the install waits in the middle of the body,
  // where no new data arrives to wake it.
  registry.serve_release("", "1.2.3", {.body = tgz, .stall_after = 10});
  auto first = std::async(std::launch::async, [&] { return install(); });
  // The download line proves that the first install holds the slot and is past the documents;
  // starting the second any earlier would be a race.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& l : rec.lines()) {
      if (l.starts_with("开始下载")) return true;
    }
    return false;
  }));
  auto second = install();
  ASSERT_FALSE(second);
  EXPECT_EQ(format_app_error(second.error()), "codex: Codex 安装正在进行中");
  // The refused call must not release a slot it never obtained.
  EXPECT_TRUE(setup.slot.busy()) << "the refused install left the first alone";

  setup.slot.cancel();
  // Returns although the body never continues, so the cancel has to interrupt the pending read.
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(format_app_error(ended.error()), "codex: 已取消");
  EXPECT_FALSE(fs::exists(box.scratch() / "npm-started")) << "a cancel never falls back to npm";
  EXPECT_FALSE(setup.slot.busy());
}

TEST_F(CodexInstaller, TheNpmFallback) {
  use_fake_npm();
  // The missing version document makes the standalone route fail at its first step, so each
  // install in this case goes on to npm.
  registry.server().set("/@openai/codex/latest", {.status = 404, .body = "x"});
  const std::string standalone = "codex: 独立版下载安装失败（" + registry.base() +
                                 ": codex: 获取版本信息失败: HTTP 404（" + registry.base() +
                                 "/@openai/codex/latest））";
  const fs::path out_file = box.scratch() / "npm-out";
  // The first line ends in CRLF, and the check below expects it without the carriage return.
  test::write_file(out_file, "added 1 package\r\nok\n");
  box.set_env("FAKE_NPM_STDOUT_FILE", out_file.string());
  box.set_env("FAKE_NPM_RECORD", (box.scratch() / "npm.json").string());
  // The fake puts its codex in the bin folder of the prefix set by the fixture, which is where the
  // search after npm looks.
  box.set_env("FAKE_NPM_INSTALL_BIN", (box.scratch() / "npm-prefix/bin").string());
  auto health = install();
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->ok) << health->reason;
  const auto lines = rec.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "独立版下载失败，回退 npm 安装…（" + standalone + "）"),
      lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "added 1 package"), lines.end());
  EXPECT_EQ(json::parse(test::read_file(box.scratch() / "npm.json"))["argv"],
            json::array({"install", "-g", "@openai/codex"}));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
    // Room for the fake npm on a loaded machine; only the run meant to hang gets a short limit.
    std::chrono::milliseconds limit = std::chrono::seconds(60);
  };
  // The rows run in order and build on each other: the environment stays set between them, so each
  // one undoes what the previous row needed.
  const std::vector<Case> cases = {
      {"npm fails with a long output",
       [&] {
         // The reported output is stdout followed by stderr, cut to 500 characters: 300 letters,
         // the newline and 199 of the 300 from stderr.
         test::write_file(out_file, std::string(300, 'o') + "\n");
         box.set_env("FAKE_NPM_STDERR", std::string(300, 'e') + "\n");
         box.set_env("FAKE_NPM_EXIT", "1");
       },
       "npm 安装失败（退出 exit code: 1）| " + std::string(300, 'o') + "\n" +
           std::string(199, 'e')},
      {"npm succeeds but no codex appears",
       [&] {
         box.set_env("FAKE_NPM_EXIT", "0");
         box.set_env("FAKE_NPM_STDERR", nullptr);
         box.set_env("FAKE_NPM_INSTALL_BIN", nullptr);
         // Removes the codex left by the successful install above; it would otherwise be found and
         // the row would pass as healthy.
         fs::remove_all(box.scratch() / "npm-prefix");
       },
       "npm 安装已完成但未找到 codex，请重启应用使其进入 PATH"},
      {"npm hangs", [&] { box.set_env("FAKE_NPM_HANG", "1"); },
       "npm 安装超时（180s），请重试或检查网络", std::chrono::milliseconds(2000)},
      {"an output line that is not UTF-8 ends the lines, not the reading",
       [&] {
         box.set_env("FAKE_NPM_HANG", nullptr);
         // The line that is not UTF-8 ends the collected text after "first". The 20,000 lines
         // behind it are 32 bytes each, 640,000 in all and more than a pipe holds, so they must
         // still be drained; otherwise npm would block on writing and never reach its exit code of
         // 2.
         std::string big = "first\n\xff\xfe\n";
         for (int i = 0; i < 20000; ++i) big += "more output that fills the pipe\n";
         test::write_file(out_file, big);
         box.set_env("FAKE_NPM_EXIT", "2");
       },
       "npm 安装失败（退出 exit code: 2）| first"},
  };
  for (const auto& c : cases) {
    c.arrange();
    // Set anew for each row, so the short limit of the hanging run does not carry over to the
    // next.
    config.npm_limit = c.limit;
    auto r = install();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
  }
}

TEST_F(CodexInstaller, DebiansNpmInstallsFromTheLoopbackRegistry) {
  if (!fs::exists("/usr/bin/npm")) GTEST_SKIP() << "npm is not installed";
  // The npm package of the CLI: a script npm links into its global bin folder.
  const std::string pkg = test::make_tgz({
      {.name = "package/package.json",
       .data = R"({"name":"@openai/codex","version":"1.2.3","bin":{"codex":"bin/codex"}})"},
      {.name = "package/bin/codex", .data = "#!/bin/sh\necho codex-cli 1.2.3\n", .mode = 0755},
  });
  // What npm reads to choose a version: the latest tag, then that version's tarball address and
  // integrity. npm verifies the digest itself, so it must be computed from the very archive
  // served.
  const std::string packument =
      json{{"name", "@openai/codex"},
           {"dist-tags", {{"latest", "1.2.3"}}},
           {"versions",
            {{"1.2.3",
              {{"name", "@openai/codex"},
               {"version", "1.2.3"},
               {"bin", {{"codex", "bin/codex"}}},
               {"dist",
                {{"tarball", registry.base("/npm") + "/-/codex-1.2.3.tgz"},
                 {"integrity", test::sha512_integrity(pkg)}}}}}}}}
          .dump();
  // npm asks for a scoped package with the slash encoded in lower case, so the key needs "%2f"
  // exactly.
  registry.server().set("/npm/@openai%2fcodex",
                        {.body = packument, .content_type = "application/json"});
  registry.server().set("/npm/-/codex-1.2.3.tgz", {.body = pkg});
  // Closes the standalone route, so that the real npm does the install.
  registry.server().set("/@openai/codex/latest", {.status = 404, .body = "x"});
  box.set_env("QUORVELLE_NPM_BINARY", "/usr/bin/npm");
  // The fixture narrowed PATH to python3, but npm is itself a script that needs node and the usual
  // tools.
  box.set_env("PATH", std::string(std::getenv("PATH")) + ":/usr/bin:/bin");
  const std::string prefix = (box.scratch() / "npm-prefix").string();
  // Sends npm to the local registry with its certificate, and keeps the cache, the user
  // configuration and the global folder in the scratch directory. Audit, funding and update checks
  // are off, as they would cause requests or output that have no place here.
  for (auto [k, v] : std::vector<std::pair<const char*, std::string>>{
           {"npm_config_registry", registry.base("/npm") + "/"},
           {"npm_config_cafile", registry.ca_file().string()},
           {"npm_config_prefix", prefix},
           {"npm_config_cache", (box.scratch() / "npm-cache").string()},
           {"npm_config_userconfig", (box.scratch() / "npmrc").string()},
           {"npm_config_audit", "false"},
           {"npm_config_fund", "false"},
           {"npm_config_update_notifier", "false"}}) {
    box.set_env(k, v);
  }
  config.npm_limit = std::chrono::minutes(3);
  auto health = install();
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->ok) << health->reason << "\n" << testing::PrintToString(rec.lines());
  EXPECT_TRUE(fs::exists(fs::path(prefix) / "bin/codex"));
}

TEST(CodexInstallValues, TheProductValues) {
  // The registries are tried in list order, so the order checked here matters as much as the
  // addresses. The cases above replace the registries and some limits, so the defaults are checked
  // nowhere else.
  const CodexInstallConfig c;
  EXPECT_EQ(c.registries, (std::vector<std::string>{"https://registry.npmmirror.com",
                                                    "https://registry.npmjs.org"}));
  EXPECT_EQ(c.request_timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.npm_limit, std::chrono::seconds(180));
  EXPECT_EQ(c.version_check_limit, std::chrono::seconds(60));
  EXPECT_EQ(kDigestPieceBytes, 8u << 20);
}

TEST(CodexTarball, DigestMatchesTheOpensslOracle) {
  test::ScratchDir dir;
  std::string content;
  // 9,437,191 bytes exceed the 8,388,608-byte piece, so the digest must carry its state over to a
  // second, partial piece of 1,048,583 bytes. The shifted term varies the pattern, so the pieces
  // are not simple repeats.
  for (int i = 0; i < (9 << 20) + 7; ++i) content += static_cast<char>(i * 31 + (i >> 9));
  test::write_file(dir / "f.bin", content);
  auto digest = sha512_base64_of_file(dir / "f.bin");
  ASSERT_TRUE(digest);
  // The function returns bare base64, while the integrity form has the algorithm in front, so the
  // prefix is added before comparing.
  EXPECT_EQ("sha512-" + *digest, test::sha512_integrity(content));
}

}  // namespace
}  // namespace qv::providers::codex
