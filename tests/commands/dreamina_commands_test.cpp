/*
 * Runs the dreamina commands through the dispatcher while a sandbox plays the CLI from a scripted
 * scenario, and pins the replies, events and saved files. Tests that need CLI output set the
 * scenario before their calls. The fixture shares its limits and health cache with the commands
 * through app_.deps, so a test can shorten a limit or look into the cache between calls.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/generation_host.h"
#include "common/test_app.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "providers/dreamina/dreamina_account.h"
#include "providers/dreamina/dreamina_login.h"
#include "support/runtime.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// nlohmann::json keeps object members sorted by key, so the result is alphabetical whatever order
// the reply text had.
std::vector<std::string> list_keys(const json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// box_ is declared first, so the sandbox exists before the runtime and app are built and is torn
// down after them.
class DreaminaCommands : public ::testing::Test {
 protected:
  DreaminaCommands() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    // Room for the fake CLI on a loaded machine; only the run meant to hang gets a short limit.
    providers::dreamina::DreaminaLimits roomy;
    roomy.short_run = roomy.query = roomy.diagnostic = 60s;
    app_.deps->dreamina_limits = roomy;
    // The commands and the test hold the same cache object. cache_ is the last member, yet it is
    // already made here, because members are initialised before the constructor body runs.
    app_.deps->dreamina_health = cache_;
  }
  ~DreaminaCommands() override { runtime_.shutdown(); }

  test::CallResult call(const std::string& name, json args = json::object()) {
    return test::call(dispatcher_, name, std::move(args));
  }

  test::DreaminaSandbox box_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  std::shared_ptr<providers::dreamina::DreaminaHealthCache> cache_ =
      std::make_shared<providers::dreamina::DreaminaHealthCache>();
};

TEST_F(DreaminaCommands, EveryCommandIsThere) {
  for (const char* name : {"dreamina_video_models", "dreamina_task_diagnostics", "dreamina_install",
                           "cancel_dreamina_setup", "dreamina_login", "open_dreamina_login",
                           "dreamina_login_headless", "dreamina_check_login", "dreamina_logout",
                           "dreamina_health", "dreamina_credit_balance", "dreamina_task_credit"}) {
    // Asks for `handled`, not `ok`: with no scenario set and only an unknown argument given, a
    // registered command may still fail.
    EXPECT_TRUE(call(name, json{{"nothing", 1}}).handled) << name;
  }
}

TEST_F(DreaminaCommands, HealthRepliesTheRecordAndLogoutEmptiesTheCache) {
  box_.scenario({{"version", {json::object()}},
                 {"user_credit", {{{"stdout", R"({"total_credit": 3})"}}}},
                 {"logout", {json::object()}}});
  // A null `force` counts as not given, while the string "yes" further down is refused instead of
  // being read as true.
  auto r = call("dreamina_health", {{"force", nullptr}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"ok":true,"reason":""})");
  EXPECT_TRUE(cache_->fresh());
  r = call("dreamina_health", {{"force", "yes"}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("invalid args `force` for command `dreamina_health`"), std::string::npos);
  r = call("dreamina_logout");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, "null");
  // Logout has to drop the record, or the healthy answer from before would outlive the account's
  // session.
  EXPECT_FALSE(cache_->fresh());
  r = call("dreamina_credit_balance");
  // The CLI printed the integer 3; the balance is replied as a floating-point number.
  EXPECT_EQ(r.text, "3.0");
  r = call("dreamina_task_credit", {{"submitId", "a b"}});
  EXPECT_EQ(r.text, R"("即梦: 无效的即梦任务编号")");
}

TEST_F(DreaminaCommands, TheInteractiveLoginStreamsLinesAsEvents) {
  box_.scenario({{"login", {{{"stdout", "扫码登录\nok\n"}}}}});
  auto r = call("dreamina_login");
  ASSERT_TRUE(r.ok) << r.text;
  // Events may arrive after the reply, so the test polls until the newest one is the done event.
  // Reading the list at once could catch it half filled.
  ASSERT_TRUE(test::eventually([&] {
    const auto events = app_.events();
    return !events.empty() && events.back().name == providers::dreamina::kLoginDoneEvent;
  }));
  std::vector<std::pair<std::string, json>> got;
  for (const auto& e : app_.events()) got.emplace_back(e.name, e.payload);
  // Two output lines give two events; the final newline adds no empty third one. The done event
  // carries a null payload.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, json>>{{"dreamina://login", "扫码登录"},
                                                            {"dreamina://login", "ok"},
                                                            {"dreamina://login-done", nullptr}}));
}

TEST_F(DreaminaCommands, DiagnosticsReportIsRedactedSavedAndReplied) {
  // list_task has two steps: its first call gets an array wrapped in log text, the next one hangs,
  // which the second diagnostics run below relies on.
  box_.scenario({
      {"query_result",
       {{{"stdout", "no json here https://x/y"}, {"exit", 1}, {"stderr", "Cookie: c"}}}},
      {"list_task",
       {{{"stdout", R"(log [{"submit_id":"S1","prompt":"猫","gen_status":"success"}] x)"}},
        {{"hang", true}}}},
  });
  test::write_file(box_.profile() / ".dreamina_cli/logs/dreamina.log.1",
                   "t submit_id=S1 https://a/b\n");
  auto r = call("dreamina_task_diagnostics", {{"submitId", "S1"}});
  ASSERT_TRUE(r.ok) << r.text;
  json report = r.value();
  const fs::path saved = box_.app_data() / "diagnostics/dreamina/S1.json";
  EXPECT_EQ(report["saved_path"], saved.string());
  // Exit code 1 does not fail the command, it is recorded. Output without JSON leaves `response`
  // null and goes to `stdout_unparsed`, where only the link is masked, while the cookie line in
  // stderr is replaced whole.
  EXPECT_EQ(report["query_result"], json({{"command", "query_result"},
                                          {"exit_code", 1},
                                          {"response", nullptr},
                                          {"stderr", "[认证信息已隐藏]"},
                                          {"stdout_unparsed", "no json here [链接已隐藏]"}}));
  // The array is cut out of the text around it ("log ... x"), and the prompt is masked before it
  // reaches the report.
  EXPECT_EQ(report["list_task"]["response"],
            json::parse(R"([{"gen_status":"success","prompt":"[已隐藏]","submit_id":"S1"}])"));
  EXPECT_EQ(report["local_cli_logs"]["entries"],
            json::parse(R"([{"file":"dreamina.log.1","message":"t submit_id=S1 [链接已隐藏]"}])"));
  EXPECT_EQ(report["submit_id"], "S1");
  // Whole seconds in UTC, the zero offset written as "+00:00".
  EXPECT_TRUE(RE2::FullMatch(report["queried_at"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)"))
      << report["queried_at"];
  const std::string file = test::read_file(saved);
  // The path is in the reply but not in the file, so it has to go before the two are compared byte
  // for byte.
  report.erase("saved_path");
  EXPECT_EQ(file, report.dump(2));
  EXPECT_EQ(file.find("saved_path"), std::string::npos);
  EXPECT_EQ(list_keys(report),
            (std::vector<std::string>{"list_task", "local_cli_logs", "notice", "queried_at",
                                      "query_result", "submit_id"}));

  // A hung query is recorded, the folder that cannot be made is reported, and nothing is left.
  fs::remove_all(box_.app_data() / "diagnostics");
  // A plain file in the folder's place makes creating it fail for any user, where removed
  // permissions would not stop root.
  test::write_file(box_.app_data() / "diagnostics", "a file");
  // With the fixture's 60 s the hung query would hold the test up for a minute.
  app_.deps->dreamina_limits.diagnostic = 3s;
  r = call("dreamina_task_diagnostics", {{"submitId", "S1"}});
  ASSERT_TRUE(r.ok) << r.text;
  report = r.value();
  EXPECT_EQ(report["list_task"],
            json({{"command", "list_task"}, {"query_error", "查询超时，远端状态未确认"}}));
  // A report that cannot be saved is still replied, with `save_error` taking the place of
  // `saved_path`.
  EXPECT_TRUE(report.contains("save_error"));
  EXPECT_FALSE(report.contains("saved_path"));
  EXPECT_TRUE(test::eventually([&] { return box_.no_fake_left(); }));

  // The id becomes the name of the saved file, S1.json above. One character too many, a dot and an
  // empty id are each refused.
  for (const std::string bad : {std::string(201, 'a'), std::string("a.b"), std::string()}) {
    EXPECT_EQ(call("dreamina_task_diagnostics", {{"submitId", bad}}).text,
              R"("即梦: 无效的即梦任务编号")");
  }
  // 200 characters is the longest id accepted. The call succeeds although "diagnostics" is still a
  // plain file, since a failed save is only reported.
  EXPECT_TRUE(call("dreamina_task_diagnostics", {{"submitId", std::string(200, 'a')}}).ok);
}

TEST_F(DreaminaCommands, VideoModelsReplyInRecordOrder) {
  box_.scenario({{"text2video --help",
                  {{{"stdout",
                     "--model_version m supported values: seedance2.5\n"
                     " - seedance2.5 -> video_resolution 1080p/480p\n"}}}}});
  auto r = call("dreamina_video_models", {{"kind", "text2video"}});
  ASSERT_TRUE(r.ok) << r.text;
  // Compared as text, because parsing would sort the members and hide their order. The help lists
  // 1080p before 480p and the reply sorts them upwards; the durations 4 and 30 do not come from
  // the help text.
  EXPECT_EQ(
      r.text,
      R"([{"model_version":"seedance2.5","resolutions":["480p","1080p"],"min_duration":4,"max_duration":30}])");
}

}  // namespace
}  // namespace qv::commands
