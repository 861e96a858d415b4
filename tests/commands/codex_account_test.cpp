/*
 * Drives the Codex setup commands (health, login, logout, cancel, install and opening a session)
 * through the dispatcher, with a fake CLI, terminal and npm registry in place of the real ones.
 * The sandbox's environment variables choose how the fakes behave, and the timings in the shared
 * deps decide how long a command waits for them. A setup that runs but does not succeed is
 * answered with ok false and a reason, while a cancelled or timed-out one fails the call itself.
 * Login and install share one place: starting a newer one cancels the older, and logout is refused
 * while a login runs.
 */
#include "providers/codex/codex_account.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/build_paths.h"
#include "common/generation_host.h"
#include "common/test_app.h"
#include "fakes/codex/codex_sandbox.h"
#include "fakes/npm/npm_registry.h"
#include "platform/app_paths.h"
#include "providers/codex/codex_installer.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The replies are compared as raw text, so the order of the keys and the absence of spaces matter
// too.
constexpr char kNoCli[] =
    R"({"ok":false,"reason":"未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）"})";
constexpr char kLoggedOut[] =
    R"({"ok":false,"reason":"Quorvelle 的 Codex 未登录，请在设置中登录"})";
constexpr char kHealthy[] = R"({"ok":true,"reason":""})";

// Takes apart words that each end in a NUL byte: "a\0b\0" gives "a" and "b", with no empty word
// after the last NUL.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

class CodexAccountCommands : public ::testing::Test {
 protected:
  CodexAccountCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // Roomy enough for the fake's start on a loaded machine; the hanging cases shorten them.
    providers::codex::CodexSetupTimings roomy;
    roomy.version_check_limit = std::chrono::seconds(60);
    roomy.login_limit = std::chrono::seconds(60);
    app_.deps->codex_timings = roomy;
  }
  ~CodexAccountCommands() override { runtime_.shutdown(); }

  test::CallResult call(const std::string& name, json args = json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }
  // Starts a call and leaves it running; the future holds its answer.
  std::future<test::CallResult> start(const std::string& name) {
    // Runs the call on its own thread, with the name copied into it. The destructor of such a
    // future waits for the call to end, so a test that leaves a login hanging must cancel it
    // before returning.
    return std::async(std::launch::async, [this, name] { return call(name); });
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.name);
    return out;
  }
  // The health check is satisfied by an auth.json that is not empty; the token in it is just
  // filler.
  void log_in() { test::write_file(box_.codex_home() / "auth.json", R"({"tokens":"x"})"); }

  // Declared first, so the sandbox is set up before the runtime and the app are built and is taken
  // down after them.
  test::CodexSandbox box_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  // The waits the commands are built with; tests change them before their calls.
  providers::codex::CodexSetupTimings& timings() { return app_.deps->codex_timings; }
};

TEST_F(CodexAccountCommands, HealthSaysWhatIsMissing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no CLI anywhere",
       [&] {
         // A blank override counts as none, so the search goes on to PATH and the npm prefix. Both
         // are pointed into the scratch folder, so a codex installed on the machine cannot be
         // found.
         box_.set_env("QUORVELLE_CODEX_BINARY", "  ");
         box_.set_env("PATH", (box_.scratch() / "empty").string());
         box_.set_env("NPM_CONFIG_PREFIX", (box_.scratch() / "npm").string());
       },
       kNoCli},
      {"a CLI that does not start",
       [&] { box_.set_env("QUORVELLE_CODEX_BINARY", "/nonexistent/codex"); }, kNoCli},
      {"--version fails", [&] { box_.set_env("FAKE_CODEX_VERSION", "fail"); }, kNoCli},
      {"--version hangs: bounded, and a time-out is a failure",
       [&] {
         // The limit is cut to 300 ms for this case, as the usual 60 seconds would hold up the
         // test. The loop puts it back before the next one.
         box_.set_env("FAKE_CODEX_VERSION", "hang");
         timings().version_check_limit = std::chrono::milliseconds(300);
       },
       kNoCli},
      {"runs but never logged in", [] {}, kLoggedOut},
      {"an empty auth.json is no login",
       [&] { test::write_file(box_.codex_home() / "auth.json", ""); }, kLoggedOut},
      {"logged in", [&] { log_in(); }, kHealthy},
  };
  // Saved before the loop, because the first case replaces PATH and every round starts by
  // restoring it.
  const std::string path = std::getenv("PATH");
  for (const auto& c : cases) {
    // Each round returns to a working CLI with no login, and the case then changes just what its
    // name says. Removing a file that is not there is no error, so the first round passes here as
    // well.
    fs::remove(box_.codex_home() / "auth.json");
    box_.set_env("PATH", path);
    box_.set_env("QUORVELLE_CODEX_BINARY", test::fake_codex_path().string());
    box_.set_env("FAKE_CODEX_VERSION", nullptr);
    timings().version_check_limit = std::chrono::seconds(60);
    c.arrange();
    auto r = call("codex_health");
    ASSERT_TRUE(r.ok) << c.name << ": " << r.text;
    EXPECT_EQ(r.text, c.reply) << c.name;
  }
  // Asking for the health is a pure query: none of the cases may have sent an event.
  EXPECT_TRUE(app_.events().empty());
}

// The steps share one sandbox and build on each other, so each one first sets the variable or
// removes the file that the step before it left behind.
TEST_F(CodexAccountCommands, LoginOutcomes) {
  auto ok = call("codex_login");
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, kHealthy);
  EXPECT_TRUE(fs::file_size(box_.codex_home() / "auth.json") > 0);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"codex://setup-progress", "codex://health-changed"}));
  EXPECT_EQ(app_.events()[0].payload,
            (json{{"stage", "login"}, {"line", "请在打开的浏览器中登录 ChatGPT…"}}));
  EXPECT_EQ(box_.records().back()["argv"], json::array({"login"}));

  // The successful login above left its auth.json. It is removed so that the failing logins below
  // start logged out.
  fs::remove(box_.codex_home() / "auth.json");
  box_.set_env("FAKE_CODEX_LOGIN", "fail800");
  auto failed = call("codex_login");
  // The call succeeds even though the login failed; the failure is told by ok false and the
  // reason, in which exactly 500 characters of the CLI's output are expected.
  ASSERT_TRUE(failed.ok) << failed.text;
  EXPECT_EQ(failed.value(),
            (json{{"ok", false},
                  {"reason", "codex login 退出 exit code: 1 | " + std::string(500, 'x')}}));

  box_.set_env("FAKE_CODEX_LOGIN", "noauth");
  auto no_auth = call("codex_login");
  EXPECT_EQ(no_auth.value(),
            (json{{"ok", false}, {"reason", "未检测到 Quorvelle 独立登录态，请在设置中重试登录"}}));

  box_.set_env("FAKE_CODEX_LOGIN", "hang");
  // The wait is 300 milliseconds here, yet the message expected below says 300s, so that text does
  // not follow the configured limit.
  timings().login_limit = std::chrono::milliseconds(300);
  auto hung = call("codex_login");
  EXPECT_FALSE(hung.ok);
  EXPECT_EQ(hung.text, R"("codex: codex login 超时（300s），请重试")");

  box_.set_env("QUORVELLE_CODEX_BINARY", "  ");
  box_.set_env("PATH", (box_.scratch() / "empty").string());
  box_.set_env("NPM_CONFIG_PREFIX", (box_.scratch() / "npm").string());
  auto missing = call("codex_login");
  EXPECT_EQ(missing.text, R"("codex: 未检测到 codex CLI，请先点「安装 codex CLI」")");
}

TEST_F(CodexAccountCommands, CancelAndReplaceEndLoginsAndFreeTheLogout) {
  // Long enough that the logins held at the gate end by being replaced or cancelled, not by
  // running out of time.
  timings().login_limit = std::chrono::minutes(5);
  box_.close_gate();
  auto first = start("codex_login");
  // Waits until the first CLI is really running; otherwise the two calls could arrive in either
  // order.
  ASSERT_TRUE(box_.wait_started(1));
  auto second = start("codex_login");
  ASSERT_TRUE(box_.wait_started(2));
  // The newer login pushed the first aside; the first ending must not free the newer's place.
  auto first_reply = first.get();
  EXPECT_EQ(first_reply.text, R"("codex: 已取消")");
  // The first login has ended by now and the second still runs. If the first had cleared the
  // shared place on its way out, this logout would be let through.
  auto refused = call("codex_logout");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, R"("codex: 请先取消正在进行的 Codex 安装或登录，再退出登录")");

  const auto cancelled = call("cancel_codex_setup");
  EXPECT_EQ(cancelled.text, "null");
  EXPECT_EQ(second.get().text, R"("codex: 已取消")");
  // Both CLIs are gone, and the logout is allowed at once.
  const auto started = test::read_file(box_.scratch() / "started");
  for (std::size_t pos = 0; pos < started.size();) {
    const auto end = started.find('\n', pos);
    const pid_t pid = std::stoi(started.substr(pos, end - pos));
    // Signal 0 delivers nothing and just asks whether the process exists, so a non-zero result
    // means it is gone. A child that has exited but was not yet collected still exists, hence the
    // repeated check.
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; })) << pid;
    pos = end + 1;
  }
  auto logout = call("codex_logout");
  ASSERT_TRUE(logout.ok) << logout.text;
  // Cancelling when nothing is running gives the same null reply and no error.
  EXPECT_EQ(call("cancel_codex_setup").text, "null");
}

TEST_F(CodexAccountCommands, LogoutRemovesOnlyThePrivateLogin) {
  log_in();
  auto r = call("codex_logout");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, kLoggedOut);
  EXPECT_FALSE(fs::exists(box_.codex_home() / "auth.json"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"codex://health-changed"}));
  // Logging out again without a login gives the same answer as the first time.
  auto again = call("codex_logout");
  EXPECT_EQ(again.text, kLoggedOut);

  // A profile folder that is a link: refused, and the file it points at stays.
  const fs::path elsewhere = box_.scratch() / "elsewhere";
  test::write_file(elsewhere / "auth.json", "{}");
  // The real folder has to go first, as a symbolic link cannot be created where something already
  // exists.
  fs::remove_all(box_.codex_home());
  fs::create_directory_symlink(elsewhere, box_.codex_home());
  auto linked = call("codex_logout");
  EXPECT_FALSE(linked.ok);
  EXPECT_EQ(linked.text,
            R"("codex: 退出 Codex 登录失败：CLI profile must not be a reparse point")");
  EXPECT_TRUE(fs::exists(elsewhere / "auth.json"));
}

TEST_F(CodexAccountCommands, SessionsOpenInATerminalAsAnArgumentVector) {
  const fs::path record = box_.scratch() / "terminal.rec";
  box_.set_env("QUORVELLE_TERMINAL",
               (fs::path(QV_SOURCE_DIR) / "tests/fakes/terminal/terminal").string());
  box_.set_env("FAKE_TERMINAL_RECORD", record.string());
  // Set so that there is a key to keep out of the session; the check on "-u" below looks for its
  // removal.
  box_.set_env("OPENAI_API_KEY", "sk-user");
  // The spaces around the id must be trimmed, while its mixed case is kept as given.
  auto r = call("open_codex_session", json{{"sessionId", "  0199a-BEEF-42 "}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  // The terminal runs as a separate process and may write its record after the command has
  // replied.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  const auto words = split_nul(test::read_file(record));
  const auto launcher =
      box_.app_data() / "cli-runtime" / platform::kReleaseVersion / "cli-launcher";
  const std::vector<std::string> tail = {
      launcher.string(), "--plain", test::fake_codex_path().string(), "resume", "0199a-BEEF-42"};
  // Guards the subtraction from words.end() below. Only the end of the list is compared, because
  // the words before it set up the environment.
  ASSERT_GE(words.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(words.end() - tail.size(), words.end()), tail);
  // The private profile's environment, set word by word.
  EXPECT_NE(std::find(words.begin(), words.end(), "CODEX_HOME=" + box_.codex_home().string()),
            words.end());
  const auto unset = std::find(words.begin(), words.end(), "OPENAI_API_KEY");
  ASSERT_NE(unset, words.end());
  // "-u" must stand directly before the name, which is how env is told to drop a variable.
  EXPECT_EQ(*(unset - 1), "-u");

  // A hyphen is fine inside an id, as in 0199a-BEEF-42, but not at its start, where the CLI could
  // take the id for an option. An id of spaces is empty after trimming and gets its own message.
  const std::vector<std::pair<json, std::string>> refused = {
      {json{{"sessionId", "   "}}, R"("codex: session_id 为空")"},
      {json{{"sessionId", "a_b"}}, R"("codex: session_id 格式无效")"},
      {json{{"sessionId", "猫"}}, R"("codex: session_id 格式无效")"},
      {json{{"sessionId", "abc def"}}, R"("codex: session_id 格式无效")"},
      {json{{"sessionId", "--config=x"}}, R"("codex: session_id 格式无效")"},
      {json{{"sessionId", "-c"}}, R"("codex: session_id 格式无效")"},
  };
  for (const auto& [args, text] : refused) {
    auto bad = call("open_codex_session", args);
    EXPECT_FALSE(bad.ok) << args;
    EXPECT_EQ(bad.text, text) << args;
  }
  auto no_arg = call("open_codex_session");
  EXPECT_TRUE(
      no_arg.text.starts_with(R"("invalid args `sessionId` for command `open_codex_session`)"))
      << no_arg.text;
}

TEST_F(CodexAccountCommands, InstallRepliesWithHealthAndALaterLoginCancelsIt) {
  test::FakeNpmRegistry registry(box_.scratch().path());
  auto config = std::make_shared<providers::codex::CodexInstallConfig>();
  // The fake is the sole registry in the list, and its certificate file is passed along so that
  // the HTTPS connection to it is accepted.
  config->registries = {registry.base()};
  config->extra_ca_file = registry.ca_file();
  app_.deps->codex_install = *config;
  // With the release lookup answering 404 the install falls back to npm, which the next setting
  // makes impossible to start. The reason returned is therefore the one from npm.
  registry.server().set("/@openai/codex/latest", {.status = 404, .body = "x"});
  // npm is on this machine's PATH: keep the fallback away from the real registry.
  box_.set_env("QUORVELLE_NPM_BINARY", "/nonexistent/npm");
  auto failed = call("codex_install");
  ASSERT_TRUE(failed.ok) << failed.text;
  EXPECT_EQ(failed.value()["ok"], false);
  EXPECT_TRUE(failed.value()["reason"].get<std::string>().starts_with("启动 npm 失败: "))
      << failed.text;

  // A login started while the download stalls pushes the install aside: it ends as cancelled.
  registry.serve_release(
      "", "1.2.3", {.body = test::make_tgz(test::standalone_package_entries()), .stall_after = 10});
  auto install = start("codex_install");
  // The login may start only once the download has begun. Started earlier, it could take the place
  // before the install and be the one pushed aside.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& e : app_.events()) {
      if (e.payload.value("line", "").starts_with("开始下载")) return true;
    }
    return false;
  }));
  timings().login_limit = std::chrono::minutes(5);
  // Keeps the login running until it is cancelled below, so that it cannot finish by itself first.
  box_.close_gate();
  auto login = start("codex_login");
  // The download is stalled and would not end by itself, so this returns because the login
  // cancelled it.
  EXPECT_EQ(install.get().text, R"("codex: 已取消")");
  ASSERT_TRUE(box_.wait_started(1));
  EXPECT_EQ(call("cancel_codex_setup").text, "null");
  EXPECT_EQ(login.get().text, R"("codex: 已取消")");
}

}  // namespace
}  // namespace qv::commands
