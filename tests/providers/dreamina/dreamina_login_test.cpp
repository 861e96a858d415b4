/*
 * Checks how a Dreamina login is read, run and undone, first on plain text and then against a
 * scripted fake CLI. The fixture joins a sandbox, a runtime, time limits and a health cache. A
 * test loads a scenario whose answers are keyed by command, runs a login task on the runtime, then
 * compares the result with the recorded command lines and the cache. Answers for one command are
 * used up in order, so the calls inside a test must follow the order of its scenario.
 */
#include "providers/dreamina/dreamina_login.h"

#include <gtest/gtest.h>

#include <mutex>

#include "common/build_paths.h"
#include "common/generation_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "platform/terminal.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The sample mixes lines that count with near misses. The indented and the capitalised device code
// are passed over in favour of D123456789, the CR and blanks around the address are trimmed, and
// "soon" gives way to "+7s", which is read as 7.
TEST(DreaminaLoginOutput, LineFieldsAndTheDeviceLogin) {
  const std::string out =
      "  device_code: indented\nDevice_code: capital\nverification_uri: https://v/x \r\n"
      "user_code:U-1\npoll_interval: soon\npoll_interval: +7s\ndevice_code: D123456789\n";
  EXPECT_EQ(read_cli_line_field(out, "verification_uri"), "https://v/x");
  EXPECT_EQ(read_cli_line_field(out, "user_code"), "U-1");
  EXPECT_EQ(read_cli_line_field(out, "expires_at"), std::nullopt);
  // The key has to be followed by its colon: user_code is a prefix of user_code_x and still must
  // not match.
  EXPECT_EQ(read_cli_line_field("user_code_x: no", "user_code"), std::nullopt);
  auto login = read_device_login(out);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->device_code, "D123456789");
  EXPECT_EQ(login->poll_interval_secs, 7u);
  EXPECT_EQ(login->expires_at, std::nullopt);

  struct Case {
    const char* out;
    const char* error;
  };
  // The three required fields are looked for in a fixed order and the first one absent names the
  // error, so empty output complains about verification_uri. The last case has two device codes,
  // one indented and one capitalised, and neither counts.
  const Case cases[] = {
      {"", "即梦: 未从 dreamina 输出解析到 verification_uri"},
      {"verification_uri: u\n", "即梦: 未解析到 user_code"},
      {"verification_uri: u\nuser_code: c\n  device_code: d\nDevice_code: d",
       "即梦: 未解析到 device_code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_app_error(read_device_login(c.out).error()), c.error) << c.out;
  }
  // The plus sign is optional, so "5s" gives 5, and expires_at is handed on as the text that was
  // printed.
  login = read_device_login(
      "verification_uri: u\nuser_code: c\ndevice_code: d\npoll_interval: 5s\n"
      "expires_at: 2026-12-14T00:00:00Z");
  EXPECT_EQ(login->poll_interval_secs, 5u);
  EXPECT_EQ(login->expires_at, "2026-12-14T00:00:00Z");
}

class DreaminaLogin : public ::testing::Test {
 protected:
  // Room for the fake CLI on a loaded machine; only the runs meant to hang get a short limit.
  DreaminaLogin() {
    fast.headless = 60s;
    fast.check_login = 60s;
    fast.short_run = 60s;
  }
  // The body runs before members are destroyed. Stopping the runtime here matters because cache is
  // declared after rt and would otherwise be gone while tasks could still use it.
  ~DreaminaLogin() override { rt.shutdown(); }

  // Collects the events of the interactive login until "login-done".
  struct Events {
    // Guards got, which the callback may fill from a runtime thread.
    std::mutex mu;
    std::vector<std::pair<std::string, json>> got;
    // Can be satisfied once; a second login-done event would make set_value throw
    // std::future_error.
    std::promise<void> done;
  };
  std::string error(const auto& r) { return r ? "<ok>" : format_app_error(r.error()); }

  test::DreaminaSandbox box;
  Runtime rt{2, 2};
  // Tests that need a timeout copy this and shorten one field, so the other runs keep their 60 s.
  DreaminaLimits fast;
  DreaminaHealthCache cache;
};

TEST_F(DreaminaLogin, InteractiveLoginForwardsLinesThenSaysDoneOnce) {
  struct Case {
    const char* name;
    json answer;
    std::vector<json> lines;
  };
  const Case cases[] = {
      {"nothing printed", json::object(), {}},
      {"CR LF and a last line without a line end",
       {{"stdout", "一\r\ntwo\nlast"}},
       {"一", "two", "last"}},
      // The pipe is drained after the bad line: 200k more lines must not block the CLI.
      {"invalid UTF-8 stops the forwarding",
       {{"stdout", "ok\n"}, {"stdout_hex", "ff0a"}, {"stdout_fill", 200000}},
       {"ok"}},
  };
  for (const auto& c : cases) {
    box.scenario({{"login", {c.answer}}});
    // Shared because dreamina_login returns before the login has ended; the callback keeps its own
    // reference to the events.
    auto events = std::make_shared<Events>();
    auto emit = [events](std::string_view name, json payload) {
      std::lock_guard lock(events->mu);
      events->got.emplace_back(std::string(name), std::move(payload));
      if (name == kLoginDoneEvent) events->done.set_value();
    };
    ASSERT_TRUE(dreamina_login(rt.executor(), emit)) << c.name;
    ASSERT_EQ(events->done.get_future().wait_for(60s), std::future_status::ready) << c.name;
    // set_value is called with the mutex held, so the test can wake while the callback is still
    // inside it. Taking the lock here waits for it to leave.
    std::lock_guard lock(events->mu);
    std::vector<json> lines;
    for (const auto& [name, payload] : events->got) {
      if (name == kLoginLineEvent) lines.push_back(payload);
    }
    EXPECT_EQ(lines, c.lines) << c.name;
    // Login-done has to come after the last line, whichever way the forwarding ended.
    EXPECT_EQ(events->got.back().first, kLoginDoneEvent);
    EXPECT_TRUE(events->got.back().second.is_null());
  }
  EXPECT_TRUE(box.no_fake_left());
}

// One scenario serves the whole test: three headless runs (success, exit 3, hang), two checks
// (pending, hang) and three logouts (denied, success, hang). Moving a call would give it another
// call's answer.
TEST_F(DreaminaLogin, HeadlessCheckAndLogout) {
  box.scenario({
      {"login --headless",
       {{{"stdout", "verification_uri: https://v\nuser_code: U\ndevice_code: DEV\n"}},
        {{"exit", 3}, {"stdout", "  oops  "}},
        {{"hang", true}}}},
      {"login checklogin",
       {{{"exit", 1}, {"stdout", ""}, {"stderr", " pending "}}, {{"hang", true}}}},
      {"user_credit", {{{"stdout", "{}"}}}},
      {"logout", {{{"exit", 4}, {"stderr", " denied "}}, json::object(), {{"hang", true}}}},
  });
  auto login = test::run_task(rt, dreamina_login_headless(fast));
  ASSERT_TRUE(login) << error(login);
  // Fields the CLI did not print are written as null and not left out.
  EXPECT_EQ(qv::json::write_json_text(*login).value(),
            R"({"verification_uri":"https://v","user_code":"U","device_code":"DEV",)"
            R"("poll_interval_secs":null,"expires_at":null})");
  // With no stderr in the answer, the trimmed stdout becomes the detail after the bar.
  EXPECT_EQ(error(test::run_task(rt, dreamina_login_headless(fast))),
            "即梦: dreamina login --headless 退出 exit code: 3 | oops");
  DreaminaLimits hung = fast;
  hung.headless = 3s;
  EXPECT_EQ(error(test::run_task(rt, dreamina_login_headless(hung))),
            "即梦: dreamina login --headless 超时（3s）");

  // A pending login is a successful result that holds an unhealthy state, not an error. The
  // user_credit answer "{}" does not show a login, so the checklogin exit code and trimmed stderr
  // make up the text. It shows the first 8 characters of the device code: DEVICE-CODE-LONG becomes
  // DEVICE-C….
  auto check = test::run_task(rt, dreamina_check_login("DEVICE-CODE-LONG", cache, fast));
  ASSERT_TRUE(check);
  EXPECT_EQ(*check,
            cli::CliHealth::unhealthy(
                "授权未完成（device_code DEVICE-C…, checklogin exit exit code: 1）| pending"));
  // The check also stores its verdict, which the logout steps below rely on.
  EXPECT_EQ(cache.fresh(), *check);
  // The code is shortened for the message alone; the CLI gets it whole.
  EXPECT_EQ(box.runs_of("login checklogin").at(0),
            (std::vector<std::string>{"login", "checklogin", "--device_code=DEVICE-CODE-LONG",
                                      "--poll", "60"}));
  hung = fast;
  hung.check_login = 3s;
  EXPECT_EQ(error(test::run_task(rt, dreamina_check_login("D", cache, hung))),
            "即梦: dreamina checklogin 超时（3s）");

  EXPECT_EQ(error(test::run_task(rt, dreamina_logout(cache, fast))),
            "即梦: dreamina logout 退出 exit code: 4 | denied");
  EXPECT_TRUE(cache.fresh()) << "a failed logout keeps the cache";
  // The empty answer stands for exit 0 without output, and this success clears the cache.
  EXPECT_EQ(error(test::run_task(rt, dreamina_logout(cache, fast))), "<ok>");
  EXPECT_EQ(cache.fresh(), std::nullopt);
  // The logout before emptied the cache. It is filled again so that the check after the timeout
  // can tell a kept entry from one that was never there.
  cache.remember(cli::CliHealth::healthy());
  hung = fast;
  hung.short_run = 3s;
  EXPECT_EQ(error(test::run_task(rt, dreamina_logout(cache, hung))),
            "即梦: dreamina logout 超时（3s）");
  EXPECT_TRUE(cache.fresh());
  // Three runs were left hanging and ended by their limits; their processes may take a moment to
  // disappear, hence the polling.
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
}

// The verdict follows user_credit: a user id there means healthy even though checklogin itself
// ended with exit 9.
TEST_F(DreaminaLogin, CheckLoginThatFindsALoginIsHealthy) {
  box.scenario(
      {{"login checklogin", {{{"exit", 9}}}}, {"user_credit", {{{"stdout", "user_id=1"}}}}});
  auto check = test::run_task(rt, dreamina_check_login("D", cache, fast));
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, cli::CliHealth::healthy());
}

TEST_F(DreaminaLogin, TheVisibleLoginRunsTheLauncherInATerminal) {
  const fs::path record = box.scratch() / "terminal.rec";
  box.set_env(platform::kTerminalEnv,
              (fs::path(QV_SOURCE_DIR) / "tests/fakes/terminal/terminal").c_str());
  box.set_env("FAKE_TERMINAL_RECORD", record.c_str());
  box.set_env("SHELL", "/bin/true");
  box.scenario({{"login", {json::object()}}});
  ASSERT_TRUE(open_dreamina_login());
  // Opening the terminal does not wait for the login, so the test polls until the fake CLI has
  // recorded its run.
  ASSERT_TRUE(test::eventually([&] { return box.runs_of("login").size() == 1; }));
  const std::string argv = test::read_file(record);
  EXPECT_NE(
      argv.find(std::string("QUORVELLE_DREAMINA_REGISTRY=Software\\Quorvelle\\CliAuth\\Dreamina")),
      std::string::npos);
  // The recorded arguments are separated by NUL bytes. Searching for the path, a NUL and "login"
  // shows that login is an argument of its own, right after the CLI path.
  EXPECT_NE(argv.find(test::fake_dreamina_path().string() + '\0' + "login"), std::string::npos);
  EXPECT_EQ(argv.find("--plain"), std::string::npos);
  EXPECT_EQ(box.records().at(0)["env"]["HOME"], box.profile().string());

  // A terminal path that does not exist must come back as an error; just the start is compared,
  // since the detail after it is not fixed here.
  box.set_env(platform::kTerminalEnv, (box.scratch() / "no-terminal").c_str());
  auto failed = open_dreamina_login();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(format_app_error(failed.error()).starts_with("即梦: 启动命令提示符失败: "));
}

}  // namespace
}  // namespace qv::providers::dreamina
