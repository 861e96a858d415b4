/*
 * Follows a Dreamina task from CLI output to JSON or error text. The first tests feed captured
 * exit codes and streams straight to the reader, without a process, and cover finding the JSON,
 * hiding private parts and explaining failed tasks. The later ones run the fake CLI through the
 * launcher in a sandbox and check its environment, its time limit and the start failures. Both
 * halves meet in the same reader, so the error wording checked first is also what the runs report.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/generation_host.h"
#include "fakes/dreamina/dreamina_sandbox.h"
#include "providers/dreamina/dreamina_run.h"
#include "support/runtime.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Stands in for a finished process; by default it ended with exit 0 and an empty stderr.
platform::CapturedOutput captured(std::string out, std::string err = {}, int code = 0) {
  platform::CapturedOutput o;
  o.out = std::move(out);
  o.err = std::move(err);
  o.status.code = code;
  return o;
}

Result<json> read_output(const std::vector<std::string>& args, const platform::CapturedOutput& o) {
  return read_dreamina_task_output(args, o.status, o.out, o.err);
}

std::string error_of(const Result<json>& r) {
  return r ? std::string("<ok>") : format_app_error(r.error());
}

TEST(DreaminaTaskOutput, ReadsOneObjectAndExplainsEveryOtherOutcome) {
  const std::vector<std::string> query = {"query_result", "--submit_id", "S1"};
  struct Case {
    const char* name;
    platform::CapturedOutput output;
    std::string want;  // the error text, or the object's compact form
  };
  // The reader takes the first object and ignores what follows, even another open brace. On a
  // non-zero exit the stderr comes first and the stdout after it, both with links, credentials and
  // prompts hidden. The redacted object lists gen_status before prompt because nlohmann::json
  // sorts its keys.
  const Case cases[] = {
      {"log line, object, trailing text", captured("log\n{\"submit_id\":\"A\"} tail {"),
       R"({"submit_id":"A"})"},
      {"no brace, exit 2: exit message with the redacted stdout",
       captured("see https://x", "boom", 2),
       "即梦: dreamina 退出 exit code: 2：boom\n命令响应：see [链接已隐藏]"},
      {"non-zero exit with an object answers with the redacted object",
       captured(R"({"prompt":"p","gen_status":"querying"})", "access_token=1", 1),
       "即梦: dreamina 退出 exit code: 1：[认证信息已隐藏]\n命令响应："
       R"({"gen_status":"querying","prompt":"[已隐藏]"})"},
      {"no JSON, exit 0", captured("nothing", "warn"),
       "即梦: dreamina 未返回任务 JSON\n标准输出：nothing\n标准错误：warn"},
      {"malformed JSON, exit 0", captured("{\"a\": }"), "即梦: dreamina 任务 JSON 无法解析："},
      {"invalid UTF-8 is replaced", captured("\xff{\"submit_id\":\"\xfe\"}"),
       R"({"submit_id":"�"})"},
  };
  for (const auto& c : cases) {
    auto r = read_output(query, c.output);
    const std::string got = r ? r->dump() : format_app_error(r.error());
    // The parser's own message follows the fixed text, so just the start is compared. The case is
    // picked by its name, which must go on beginning with "malformed".
    if (std::string_view(c.name).starts_with("malformed")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// A "fail" state takes precedence over the exit code: exit 3 appears inside the diagnosis and not
// as the headline.
TEST(DreaminaTaskOutput, AFailedTaskIsExplainedWhateverTheExitCode) {
  const std::vector<std::string> args = {"query_result", "--submit_id", "S-9"};
  auto r = read_output(args,
                       captured(R"({"gen_status":"fail","fail_reason":"ExceedConcurrencyLimit x"})",
                                "see https://h", 3));
  const std::string text = error_of(r);
  EXPECT_NE(
      text.find("即梦: 即梦视频生成失败：ExceedConcurrencyLimit x；账号已有远端任务，请完成后重试"
                "（不会切换模型）\n上游诊断："),
      std::string::npos)
      << text;
  // Cuts off everything up to and including the marker. find and strlen both count bytes, so the
  // multi-byte characters do not shift the cut.
  const auto diag = json::parse(text.substr(text.find("上游诊断：") + strlen("上游诊断：")));
  EXPECT_EQ(diag["cli_command"], "query_result");
  EXPECT_EQ(diag["cli_exit_code"], 3);
  EXPECT_EQ(diag["cli_stderr"], "see [链接已隐藏]");
  // The answer carries no id, so this one comes from the --submit_id argument.
  EXPECT_EQ(diag["submit_id"], "S-9");

  // The task's own submit_id wins; no reason names 未知原因; the compliance code has its hint.
  r = read_output({}, captured(R"({"gen_status":"fail","submit_id":"own"})"));
  EXPECT_NE(error_of(r).find("即梦视频生成失败：未知原因（不会切换模型）"), std::string::npos);
  EXPECT_NE(error_of(r).find(R"("cli_command":null)"), std::string::npos);
  EXPECT_NE(error_of(r).find(R"("submit_id":"own")"), std::string::npos);
  const auto e = map_dreamina_fail_reason(
      {{"fail_reason", "AigcComplianceConfirmationRequired"}, {"gen_status", "fail"}});
  EXPECT_NE(e.text().find("；请先到即梦网页完成首次视频生成授权（不会切换模型）"),
            std::string::npos);
}

TEST(DreaminaTaskOutput, JsonTailAndSubmitIdArgument) {
  // The second argument lists the characters that may open a value. With both, the array in the
  // next line is found first; with "{" alone the array is skipped and the object after it is read.
  EXPECT_EQ(read_json_tail("no value", "{[").kind, JsonTail::Kind::kNoStart);
  EXPECT_EQ(read_json_tail("x [1,2] {", "{[").value, json::array({1, 2}));
  EXPECT_EQ(read_json_tail("x [1,2] {\"a\":1}", "{").value, json({{"a", 1}}));
  // The 200 brackets are balanced, yet the result is malformed: nesting is bounded, which keeps
  // hostile or broken output from driving the parser ever deeper.
  EXPECT_EQ(read_json_tail(std::string(200, '[') + std::string(200, ']'), "[").kind,
            JsonTail::Kind::kMalformed);
  // The result is the position of the first flag, 1, and not that of its value at 2. The flag at
  // the end has no value after it, and the match is case-sensitive.
  EXPECT_EQ(find_submit_id_argument({"a", "--submit_id", "x", "--submit_id"}), 1u);
  EXPECT_EQ(find_submit_id_argument({"--SUBMIT_ID"}), std::nullopt);
}

class DreaminaRuns : public ::testing::Test {
 protected:
  ~DreaminaRuns() override { rt.shutdown(); }
  test::DreaminaSandbox box;
  Runtime rt{2, 2};
  fs::path cli = test::fake_dreamina_path();
};

TEST_F(DreaminaRuns, TheCliRunsInItsPrivateProfileThroughTheLauncher) {
  box.scenario({{"query_result", {{{"stdout", R"({"submit_id":"A","gen_status":"querying"})"}}}}});
  auto r = test::run_task(rt, parse_dreamina_task(cli, {"query_result", "--submit_id", "A"}));
  ASSERT_TRUE(r) << format_app_error(r.error());
  EXPECT_EQ((*r)["gen_status"], "querying");
  const auto rec = box.records().at(0);
  const std::string p = box.profile().string();
  // Compares the whole recorded environment object: home, config and data folders all lie under
  // the sandbox profile, so a login made there stays apart from the user's own.
  EXPECT_EQ(rec["env"],
            json({{"HOME", p},
                  {"USERPROFILE", p},
                  {"APPDATA", p + "/AppData/Roaming"},
                  {"LOCALAPPDATA", p + "/AppData/Local"},
                  {"XDG_CONFIG_HOME", p + "/.config"},
                  {"XDG_DATA_HOME", p + "/.local/share"},
                  {"QUORVELLE_DREAMINA_REGISTRY", "Software\\Quorvelle\\CliAuth\\Dreamina"}}));
  EXPECT_EQ(rec["argv"], json({"query_result", "--submit_id", "A"}));
  struct stat st {};
  ASSERT_EQ(::stat(box.profile().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DreaminaRuns, ALimitEndsLauncherAndCliAndAFloodOfStderrDoesNotDeadlock) {
  box.scenario({{"query_result", {{{"hang", true}}}},
                {"list_task", {{{"stdout", R"({"submit_id":"L"})"}, {"stderr_bytes", 1 << 20}}}}});
  // The 8 s have to cover starting the launcher as well as the hanging CLI behind it.
  auto r = test::run_task(rt, parse_dreamina_task(cli, {"query_result"}, std::chrono::seconds(8)));
  EXPECT_EQ(error_of(r), std::string("即梦: ") + kTaskTimedOut);
  EXPECT_TRUE(test::eventually([&] { return box.no_fake_left(); }));

  // The answer writes 1 << 20, or 1048576, bytes to stderr, far more than a pipe usually holds. A
  // reader that emptied stdout first would leave the CLI blocked on stderr and both sides waiting.
  auto flood = test::run_task(rt, parse_dreamina_task(cli, {"list_task"}));
  ASSERT_TRUE(flood) << error_of(flood);
  EXPECT_EQ((*flood)["submit_id"], "L");
}

TEST_F(DreaminaRuns, AMissingCliIsAStartFailure) {
  auto r = test::run_task(rt, parse_dreamina_task(box.scratch() / "none", {"version"}));
  // The launcher starts and reports that it cannot run the CLI: a non-zero exit (125).
  EXPECT_TRUE(error_of(r).starts_with("即梦: dreamina 退出 exit code: 125")) << error_of(r);
  // Without this folder the launcher itself cannot be started. The CLI path is valid this time, so
  // the different error text tells a launcher that did not start from a CLI that did not.
  fs::remove_all(box.app_data() / "cli-runtime");
  r = test::run_task(rt, parse_dreamina_task(cli, {"version"}));
  EXPECT_TRUE(error_of(r).starts_with("即梦: 启动 dreamina 失败：")) << error_of(r);
}

}  // namespace
}  // namespace qv::providers::dreamina
