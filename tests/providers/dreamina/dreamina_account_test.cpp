/*
 * Checks the health probe and its cache, the reading of credits out of the CLI's output, and the
 * credit queries that start the CLI. A sandbox scripts a fake CLI with a list of answers for each
 * subcommand and records its runs, so a test can check both the result and whether a process was
 * started. The cache reads a clock that the tests move by hand, while process limits run in real
 * time. The runtime has to be shut down before the members its tasks use are destroyed.
 */
#include "providers/dreamina/dreamina_account.h"

#include <gtest/gtest.h>

#include "common/generation_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "support/runtime.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A list holding one answer. nlohmann::json turns a brace list into an object only when each item
// is a pair starting with a string, so the outermost braces make an array and the inner ones the
// object.
const json kLoggedIn = {{{"stdout", R"(log line {"total_credit": 12})"}}};

class DreaminaAccount : public ::testing::Test {
 protected:
  // Roomy limits for a loaded machine; a case where the fake hangs shortens its own.
  DreaminaAccount() {
    fast.short_run = 60s;
    fast.query = 60s;
  }
  // The body of a destructor runs before the members are destroyed, so the sandbox and the cache
  // still exist while the runtime stops.
  ~DreaminaAccount() override { rt.shutdown(); }
  // Reads the limits at each call, so a test can change them between two probes.
  cli::CliHealth health(bool force) {
    return test::run_task(rt, dreamina_health(cache, force, fast));
  }

  test::DreaminaSandbox box;
  Runtime rt{2, 2};
  // Starts at the clock's zero point and moves only when a test adds to it. The cache's lambda
  // reads it through this, so a change counts from the next lookup.
  std::chrono::steady_clock::time_point now{};
  DreaminaHealthCache cache{[this] { return now; }};
  DreaminaLimits fast;
};

TEST_F(DreaminaAccount, HealthTellsAMissingCliFromAMissingLogin) {
  struct Case {
    const char* name;
    json scenario;
    cli::CliHealth want;
    std::chrono::milliseconds short_run = 60s;
    // The limit must hold a whole version run: on a loaded machine a longer one may be needed.
    bool limit_grows = false;
  };
  // The version run decides between the install hint and the rest, and user_credit then decides
  // about the login. The first case has a valid login and still ends in the install hint. With
  // exit code 1 the word user_id in the output does not count as a login, whereas plain text such
  // as "vip_level: 1" does, without being JSON.
  const Case cases[] = {
      {"version fails",
       {{"version", {{{"exit", 1}}}}, {"user_credit", kLoggedIn}},
       cli::CliHealth::unhealthy(kDreaminaInstallHint)},
      {"version hangs past its limit",
       {{"version", {{{"hang", true}}}}},
       cli::CliHealth::unhealthy(kDreaminaInstallHint),
       2s},
      {"no account fields",
       {{"version", {json::object()}}, {"user_credit", {{{"stdout", "{}"}}}}},
       cli::CliHealth::unhealthy(kDreaminaNotLoggedIn)},
      {"user_credit fails",
       {{"version", {json::object()}}, {"user_credit", {{{"exit", 1}, {"stdout", "user_id"}}}}},
       cli::CliHealth::unhealthy(kDreaminaNotLoggedIn)},
      {"user_credit hangs",
       {{"version", {json::object()}}, {"user_credit", {{{"hang", true}}}}},
       cli::CliHealth::unhealthy(kDreaminaNotLoggedIn),
       // The login probe shares the version run's limit: long enough for the version run.
       10s,
       true},
      {"logged in",
       {{"version", {json::object()}}, {"user_credit", {{{"stdout", "vip_level: 1"}}}}},
       cli::CliHealth::healthy()},
  };
  for (const auto& c : cases) {
    box.scenario(c.scenario);
    fast.short_run = c.short_run;
    // Forced, because the clock stands still here: an unforced call would return the answer cached
    // by the previous case.
    auto got = health(true);
    // The limit goes 10, 20, 40, 80 s and then stops growing, so the case gets at most three more
    // tries before the comparison below.
    while (c.limit_grows && got != c.want && fast.short_run < 80s) {
      fast.short_run *= 2;
      // Scripts the answers again so that the retry does not depend on what the last try used up.
      box.scenario(c.scenario);
      got = health(true);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Runs that hit their limit must be ended, not left behind. The processes may take a moment to
  // vanish, hence the wait.
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
  // With the variable unset and both PATH and HOME pointing at a folder without the CLI, the
  // search finds nothing, which gives the same hint as a failing version run.
  box.set_env("QUORVELLE_DREAMINA_BINARY", nullptr);
  box.set_env("PATH", box.scratch().path().c_str());
  box.set_env("HOME", box.scratch().path().c_str());
  EXPECT_EQ(health(true), cli::CliHealth::unhealthy(kDreaminaInstallHint));
}

TEST_F(DreaminaAccount, TheCacheAnswersForLessThan120SecondsAndForceOnlyWrites) {
  box.scenario({{"version", {json::object()}}, {"user_credit", {{{"stdout", "{}"}}}}});
  EXPECT_EQ(health(false), cli::CliHealth::unhealthy(kDreaminaNotLoggedIn));
  // The number of processes so far. An equal count after the next call proves that its answer came
  // from the cache.
  const auto runs = box.records().size();
  box.scenario({{"version", {json::object()}}, {"user_credit", kLoggedIn}});
  now += 119s;
  EXPECT_EQ(health(false), cli::CliHealth::unhealthy(kDreaminaNotLoggedIn));
  EXPECT_EQ(box.records().size(), runs) << "a cached answer starts no process";
  now += 1s;  // 120 s old: expired
  EXPECT_EQ(health(false), cli::CliHealth::healthy());
  box.scenario({{"version", {{{"exit", 1}}}}});
  // The healthy answer stored a moment ago is still fresh, so this result can only come from a new
  // run.
  EXPECT_EQ(health(true), cli::CliHealth::unhealthy(kDreaminaInstallHint));
  EXPECT_EQ(health(false), cli::CliHealth::unhealthy(kDreaminaInstallHint))
      << "force wrote the cache";
  cache.clear();
  EXPECT_EQ(cache.fresh(), std::nullopt);
}

TEST(DreaminaCredit, JsonTailTaskCreditAndSubmitIds) {
  EXPECT_EQ(parse_json_tail("log\n{\"a\":1} trailing").value(), json({{"a", 1}}));
  EXPECT_EQ(format_app_error(parse_json_tail("none").error()), "即梦: 即梦未返回有效数据");
  // The bracket of "[INFO]" is taken as the start of the JSON. The valid object after it is not
  // tried, and the error differs from the one for output with no JSON.
  EXPECT_EQ(format_app_error(parse_json_tail("[INFO] x {\"a\":1}").error()),
            "即梦: 无法解析即梦数据，请更新官方 CLI");

  // A null info leaves commerce_info out altogether instead of storing a null.
  const auto task = [](const char* id, json info) {
    json t = {{"submit_id", id}};
    if (!info.is_null()) t["commerce_info"] = std::move(info);
    return t;
  };
  struct Case {
    const char* name;
    json value;
    std::optional<double> want;
  };
  // The search for "S" skips "x" in the list and returns 4. It does not enter a task that carries
  // another id. nlohmann::json keeps object members sorted by key, so "a" is visited before "b"
  // and gives 1, although "b" is written first.
  const Case cases[] = {
      {"nested in a list",
       {{"data",
         json::array({task("x", {{"credit_count", 1}}), task("S", {{"credit_count", 4}})})}},
       4.0},
      {"no commerce_info", json::array({task("S", nullptr)}), std::nullopt},
      {"count not a number", json::array({task("S", {{"credit_count", "4"}})}), std::nullopt},
      {"other task is not searched",
       {{"submit_id", "T"}, {"child", task("S", {{"credit_count", 9}})}},
       std::nullopt},
      {"members in sorted order",
       {{"b", task("S", {{"credit_count", 2}})}, {"a", task("S", {{"credit_count", 1}})}},
       1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_task_credit(c.value, "S"), c.want) << c.name;

  // 200 characters is the longest id accepted; 201 is refused below. A hyphen may stand inside or
  // at the end but not in front, while an underscore may lead.
  for (const std::string id :
       {std::string(200, 'a'), std::string("A_b-9"), std::string("a-"), std::string("_x")}) {
    EXPECT_TRUE(is_valid_submit_id(id)) << id;
  }
  // Ids the CLI would read as its own options are refused too.
  for (const std::string id :
       {std::string(), std::string(201, 'a'), std::string("a.b"), std::string("a b"),
        std::string("é"), std::string("-"), std::string("-rf"), std::string("--help"),
        std::string("--download_dir=elsewhere")}) {
    EXPECT_FALSE(is_valid_submit_id(id)) << id;
  }
}

TEST_F(DreaminaAccount, CreditQueriesThroughTheCli) {
  // Each balance() call below uses up the next user_credit answer, so the order of the calls must
  // match this list.
  box.scenario(
      {{"user_credit",
        {{{"stdout", "[x\n{\"total_credit\": 12}"}},
         {{"stdout", "{\"total_credit\": 12.5}"}},
         {{"stdout", "{\"total_credit\": \"12\"}"}},
         {{"exit", 1}},
         {{"hang", true}}}},
       {"list_task", {{{"stdout", R"([{"submit_id":"S","commerce_info":{"credit_count":3}}])"}}}}});
  // Turns a number or an error into one string to compare. The limits are captured by reference,
  // so the shorter one set further down takes effect.
  const auto balance = [&] {
    auto r = test::run_task(rt, dreamina_credit_balance(fast));
    return r ? json(*r).dump() : format_app_error(r.error());
  };
  EXPECT_EQ(balance(), "即梦: 无法解析即梦数据，请更新官方 CLI");
  EXPECT_EQ(balance(), "12.5");
  // The third answer holds "12" as a string, which is not converted and counts as no balance.
  EXPECT_EQ(balance(), "即梦: 即梦未返回剩余积分");
  EXPECT_EQ(balance(), "即梦: 即梦查询失败，请检查网络或在设置中重新登录即梦");
  fast.query = 2s;  // this one hangs
  EXPECT_EQ(balance(), "即梦: 即梦查询超时，请重试");
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));
  // Back to the roomy limit, since the task query below has to finish.
  fast.query = 60s;

  auto credit = test::run_task(rt, dreamina_task_credit("S", fast));
  ASSERT_TRUE(credit);
  EXPECT_EQ(*credit, 3.0);
  EXPECT_EQ(box.runs_of("list_task").back(),
            (std::vector<std::string>{"list_task", "--submit_id", "S", "--limit", "1"}));
  // An equal count afterwards shows that a bad id is refused before a process starts, so it never
  // reaches the CLI's command line.
  const auto before = box.records().size();
  for (const char* id : {"a.b", "--help", "-rf"}) {
    credit = test::run_task(rt, dreamina_task_credit(id, fast));
    EXPECT_EQ(format_app_error(credit.error()), "即梦: 无效的即梦任务编号") << id;
  }
  EXPECT_EQ(box.records().size(), before);
}

}  // namespace
}  // namespace qv::providers::dreamina
