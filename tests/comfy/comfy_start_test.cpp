/*
 * Checks how a ComfyUI process is started and awaited, along with the pieces this rests on: the
 * probe that tells services apart, the log tail quoted in errors, and the loopback port check. The
 * probe cases talk to in-process servers, while the launch tests run a fake executable whose
 * scenario text makes it become ready, exit, or keep the wait going. In the launch fixture, launch
 * prepares a checkout with its log and account, and run blocks until the start succeeds or gives
 * up. Tests that stop a start then look up a child's pid in the log to see that it was killed too.
 */
#include "comfy/comfy_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "core/comfy/readiness.h"
#include "core/comfy/setup_job.h"
#include "fakes/comfy_download/account.h"
#include "fakes/comfy_server/comfy_server.h"
#include "fakes/comfy_server/fake_comfy.h"
#include "support/runtime.h"

namespace qv::comfy {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ComfyProbe, TellsAbsentBrokenAndReadyServices) {
  test::FakeComfyServer ready;
  ready.set("GET", "/system_stats", {.body = R"({"system":{"os":"posix"}})"});
  ready.set("GET", "/object_info", {.body = test::h3_catalogue().dump()});
  test::FakeComfyServer lacking;
  // With one node missing the service still counts as a ComfyUI, so the result is a failure with
  // the workflow text and not an absent service.
  auto partial = test::h3_catalogue();
  partial.erase("MiniMaxH3ImageToVideo");
  // Status codes do not matter: a ComfyUI is known by its system object.
  lacking.set("GET", "/system_stats", {.status = 500, .body = R"({"system":{}})"});
  lacking.set("GET", "/object_info", {.body = partial.dump()});
  test::FakeComfyServer web;
  web.set("GET", "/system_stats",
          {.status = 404, .body = "<html>not here</html>", .content_type = "text/html"});
  test::FakeComfyServer other_json;
  // Valid JSON with a system member, but a string where an object is required, so it does not
  // count as a ComfyUI.
  other_json.set("GET", "/system_stats", {.body = R"({"system":"linux"})"});
  test::FakeComfyServer hung;
  hung.set("GET", "/system_stats", {.hold = true});
  test::FakeComfyServer cut;
  // Announces 50 bytes and delivers 5, so the body ends early. The probe reports that as broken,
  // not as absent.
  cut.set("GET", "/system_stats", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"sys"});

  struct Case {
    std::string endpoint;
    ComfyProbe::Kind kind;
    std::string error;
  } cases[] = {
      {ready.endpoint(), ComfyProbe::kReady, ""},
      {lacking.endpoint(), ComfyProbe::kFailed, std::string(core::comfy::kWorkflowUnsupportedText)},
      {web.endpoint(), ComfyProbe::kAbsent, ""},
      {other_json.endpoint(), ComfyProbe::kAbsent, ""},
      {loopback_endpoint(test::closed_port()), ComfyProbe::kAbsent, ""},
      {hung.endpoint(), ComfyProbe::kFailed, std::string(kProbeBrokenText)},
      {cut.endpoint(), ComfyProbe::kFailed, std::string(kProbeBrokenText)},
  };
  const ComfyHttpClient client({.connect = 2s, .request = 45s});
  for (const auto& c : cases) {
    // The one second given here keeps the hung server from using up the client's 45 second request
    // limit.
    auto probe = probe_comfy_service(client, c.endpoint, 1s);
    EXPECT_EQ(probe.kind, c.kind) << c.endpoint;
    EXPECT_EQ(probe.error ? format_app_error(*probe.error) : "", c.error) << c.endpoint;
  }
}

TEST(ComfyStartLog, TailIsTheLastNonBlankLineOfTheLogsEnd) {
  test::ScratchDir dir;
  struct Case {
    std::string name;
    std::string log;
    std::string tail;
  } cases[] = {
      {"last line", "starting\r\nTraceback\r\n  ValueError: bad  \r\n\r\n   \n", "ValueError: bad"},
      {"only blanks", "\n  \r\n\t\n", std::string(kNoLogDetailText)},
      {"empty", "", std::string(kNoLogDetailText)},
      {"long line", "x\n" + std::string(1000, 'a') + "\n", std::string(600, 'a')},
      {"wide characters",
       std::string(700, ' ') +
           [] {
             std::string s;
             // 700 blanks precede these characters, so cutting to 600 before trimming would leave
             // nothing of the line.
             for (int i = 0; i < 700; ++i) s += "错";
             return s;
           }(),
       [] {
         std::string s;
         // The limit counts characters, not bytes: 600 of the 700 remain, which is 1800 of 2100
         // bytes in UTF-8.
         for (int i = 0; i < 600; ++i) s += "错";
         return s;
       }()},
      // Only the last 64 KiB are read: the earlier line lies outside them.
      {"large log", "early failure\n" + std::string(70000, ' ') + "\n",
       std::string(kNoLogDetailText)},
      {"invalid bytes", "bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const auto log = dir / (c.name + ".log");
    // The temporary stream closes at the end of this statement, so the whole log is on disk before
    // it is read.
    std::ofstream(log, std::ios::binary) << c.log;
    EXPECT_EQ(comfy_log_tail(log), c.tail) << c.name;
  }
  EXPECT_EQ(comfy_log_tail(dir / "missing.log"), kNoLogDetailText);
}

TEST(ComfyStartPort, ATakenPortIsOneThatAcceptsConnections) {
  test::FakeComfyServer listening;
  EXPECT_TRUE(loopback_port_taken(listening.port()));
  EXPECT_FALSE(loopback_port_taken(test::closed_port()));
}

// The pid the fake logged after "prefix: ", once it did.
std::optional<pid_t> logged_pid(const fs::path& log, const std::string& prefix) {
  // Opens the file anew on each call, so it can be polled while the log grows; a missing file
  // gives no pid. For the line "child: 4321" and the prefix "child", the number starts at offset 5
  // + 2 = 7.
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix + ": ")) return std::stoi(line.substr(prefix.size() + 2));
  }
  return std::nullopt;
}

class ComfyLaunchTest : public ::testing::Test {
 protected:
  ComfyLaunchTest() : runtime_(2, 2) {}

  // A checkout in its own folder of the scratch dir, logging to <folder>.log beside it.
  ComfyLaunch launch(const std::string& scenario, unsigned short port,
                     const std::string& folder = "comfy") {
    // A folder and log per name keep the cases of one test apart, so a pid found in a log belongs
    // to that case.
    const auto home = dir_ / folder;
    const auto python = test::make_comfy_checkout(home, QV_FAKE_COMFYUI_BIN, scenario);
    ComfyLaunch l;
    l.process.program = python;
    l.process.cwd = home;
    l.process.args = {"-s",     (home / "main.py").string(), "--listen", "127.0.0.1",
                      "--port", std::to_string(port)};
    l.log = dir_ / (folder + ".log");
    l.endpoint = loopback_endpoint(port);
    // Shared by copies of the launch, so setting it through one copy stops a start that was given
    // another.
    l.cancel = std::make_shared<std::atomic<bool>>(false);
    l.account_id = "user-1";
    l.account = account_;
    return l;
  }

  Result<void> run(ComfyLaunch l, ComfyStartOptions options = fast()) {
    return test::run_task(runtime_, launch_comfy_and_wait(std::move(l), options));
  }

  // At most 600 checks with pauses of 50 ms, about 30 seconds of waiting, so a start that works
  // returns well before the limit.
  static ComfyStartOptions fast() {
    ComfyStartOptions o;
    o.attempts = 600;
    o.pause = 50ms;
    o.readiness_request = 10s;
    return o;
  }

  std::string log_text() {
    std::ifstream in(dir_ / "comfy.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::ScratchDir dir_;
  std::shared_ptr<test::SwitchableAccount> account_ = std::make_shared<test::SwitchableAccount>();
  Runtime runtime_;
};

TEST_F(ComfyLaunchTest, AReadyComfyUiRunsOnAfterTheWaitAndLogsBothStreams) {
  const auto port = test::closed_port();
  auto l = launch("ready", port);
  // Copied first, because the launch is moved into run and its arguments are needed for the log
  // check.
  const auto args = l.process.args;
  ASSERT_TRUE(run(std::move(l))) << log_text();

  // Released: it still answers once the wait is over.
  const ComfyHttpClient client({.connect = 2s, .request = 10s});
  EXPECT_EQ(probe_comfy_service(client, loopback_endpoint(port)).kind, ComfyProbe::kReady);
  const auto log = log_text();
  EXPECT_NE(log.find("argv: " + nlohmann::json(args).dump()), std::string::npos) << log;
  EXPECT_NE(log.find("fake ComfyUI starting"), std::string::npos) << log;  // standard error
  // The process outlives the wait by design, so the test has to end it.
  EXPECT_TRUE(test::stop_fake_comfy(loopback_endpoint(port)));
}

TEST_F(ComfyLaunchTest, AComfyUiThatExitsIsQuotedFromItsLog) {
  auto r = run(launch("exit RuntimeError: no CUDA device", test::closed_port()));
  ASSERT_FALSE(r);
  // The error joins the last log line with the path of the log, so the reader gets the cause and
  // the place to look further.
  EXPECT_EQ(format_app_error(r.error()), "ComfyUI 启动失败：RuntimeError: no CUDA device。日志：" +
                                             (dir_ / "comfy.log").string());
}

TEST_F(ComfyLaunchTest, NoPassingCheckEndsTheWaitWithTheLastErrorAndKillsTheProcess) {
  auto options = fast();
  options.pause = 10ms;
  const auto port = test::closed_port();
  const std::string unsupported = "启动检查未通过：" +
                                  std::string(core::comfy::kWorkflowUnsupportedText) + "。日志：" +
                                  (dir_ / "comfy.log").string();
  // A few checks are the point, but a loaded machine may not have the fake listening by then:
  // until a check reached it, the last error is the refused connection, so allow more checks.
  std::string last;
  // Tries 3, 30, 300, 3000 and 30000 checks, and stops at the first round whose last error comes
  // from the catalogue check.
  for (options.attempts = 3; options.attempts <= 30'000 && last != unsupported;
       options.attempts *= 10) {
    auto r = run(launch("never-ready +child", port), options);
    ASSERT_FALSE(r);
    last = format_app_error(r.error());
    if (last == unsupported) break;
    // The only other error accepted is that the fake was not listening yet; anything else ends the
    // test.
    ASSERT_NE(last.find("Connection refused"), std::string::npos) << last;
    // The next round uses the same port, so the process just killed must have let go of it.
    ASSERT_TRUE(test::eventually([&] { return !loopback_port_taken(port); }));
  }
  EXPECT_EQ(last, unsupported);
  const auto child = logged_pid(dir_ / "comfy.log", "child");
  ASSERT_TRUE(child) << log_text();
  // The child was started by the fake, so its end shows that the kill reached more than the direct
  // process.
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(*child); }));
  EXPECT_FALSE(loopback_port_taken(port));
}

TEST_F(ComfyLaunchTest, CancelOrAccountChangeWhileWaitingKillsTheWholeGroup) {
  struct Case {
    std::string name;
    std::function<void(ComfyLaunch&)> stop;
  } cases[] = {
      {"cancel", [](ComfyLaunch& l) { l.cancel->store(true); }},
      {"sign out", [this](ComfyLaunch&) { account_->set_user(std::nullopt); }},
      {"other account", [this](ComfyLaunch&) { account_->set_user("user-2"); }},
  };
  for (const auto& c : cases) {
    // The previous case may have left the account signed out or under another user, which would
    // stop this start at once.
    account_->set_user("user-1");
    auto l = launch("silent +child", test::closed_port(), c.name);
    std::thread stopper([&] {
      // Waits for the child's pid, so that the stop comes after the start and there is a child to
      // be killed.
      test::eventually([&] { return logged_pid(l.log, "child").has_value(); });
      c.stop(l);
    });
    // Passes a copy, because the stopper thread and the checks below still use this launch.
    auto r = run(l);
    // Joined before the first assertion, since a failing one returns from the test and destroying
    // a joinable thread terminates the program.
    stopper.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(format_app_error(r.error()), kStartCancelledText) << c.name;
    const auto child = logged_pid(l.log, "child");
    ASSERT_TRUE(child) << c.name;
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(*child); })) << c.name;
  }
}

TEST_F(ComfyLaunchTest, ACancelBeforeTheStartStartsNothing) {
  auto l = launch("ready", test::closed_port());
  l.cancel->store(true);
  auto r = run(l);
  ASSERT_FALSE(r);
  // A cancel before the start gives the setup's text, not the kStartCancelledText of one that
  // interrupts the wait.
  EXPECT_EQ(format_app_error(r.error()), core::comfy::kSetupCancelledText);
  // No log file means that the start did not even get as far as opening one for the process.
  EXPECT_FALSE(fs::exists(l.log));
}

}  // namespace
}  // namespace qv::comfy
