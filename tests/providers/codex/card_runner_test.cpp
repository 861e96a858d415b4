/*
 * Starts card runs against a fake CLI and checks what they leave on disk: the request, the public
 * progress, the session record and the completion. A start first validates the record and claims
 * the card, then probes whether the folder is writable, then launches the CLI; its end shows up as
 * completion.json. The run registry, the runtime and the dependencies belong to the fixture, and
 * the cases steer the fake through environment variables and a gate that holds it mid-run.
 */
#include "providers/codex/card_runner.h"

#include <gtest/gtest.h>

#include "fakes/codex/codex_sandbox.h"
#include "providers/codex/codex_runner.h"
#include "providers/codex/profile.h"
#include "support/json_write.h"
#include "support/runtime.h"
#include "support/unicode.h"
#include "tests/common/error_text.h"
#include "tests/common/pictures.h"

namespace qv::providers::codex {
namespace {
namespace fs = std::filesystem;
namespace vod = core::local_agents::virid_od;
using test::error_text;

// Must stay in UUID form, since a thread id such as "nope" ends the run with an error and a stored
// "abc" is refused at the start.
constexpr const char* kThread = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The number is padded to two digits, so request_id(1) begins with 1734300000001. Keep n below
// 100, or the first group grows past 13 digits.
std::string request_id(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "17343000000%02d-7c9e6679-7425-40de-944b-e07fc1f90ae7", n);
  return buf;
}

class CardRunnerTest : public ::testing::Test {
 protected:
  // The dependencies point at the fixture's own registry and runtime, so those members are
  // declared before deps_ and outlive it. The callables are plain fields, which lets a case
  // replace one, as the missing-CLI case does.
  CardRunnerTest() {
    deps_.runs = &runs_;
    deps_.executor = rt_.executor();
    deps_.find_codex = [] { return find_codex_binary(); };
    deps_.cli_command = [](std::string_view exe) { return cli_command(exe); };
    deps_.env = &files::real_file_env();
    deps_.clock = &real_clock();
    inbox_ = sandbox_.app_data() / ".agent-z" / "ds-inbox" / "codex";
  }

  // The default session is the same for every record, so requests with different ids still count
  // as one card. A case that needs a separate card must pass its own session.
  vod::AgentDsDelivery record(const std::string& id, std::string session = "session-quorvelle-a") {
    auto r = vod::new_agent_ds_delivery("m", "[画板 Agent 卡片 · 请求 " + id + "]\n任务", {}, {},
                                        std::nullopt, "now");
    r.target_session_id = std::move(session);
    return r;
  }
  fs::path card(const std::string& id) { return inbox_ / id; }

  // Starts the card and waits for its end; the completion.json it left.
  nlohmann::json run(const std::string& id, vod::AgentDsDelivery r, bool isolated = false) {
    auto started = start_card_codex(deps_, card(id), id, std::move(r), isolated);
    EXPECT_TRUE(started) << error_text(started);
    EXPECT_TRUE(runs_.wait(id, std::chrono::seconds(120)));
    EXPECT_FALSE(runs_.running(id));
    return nlohmann::json::parse(test::read_file(card(id) / "completion.json"));
  }
  std::string error_of(const std::string& id) {
    auto c = run(id, record(id));
    // A successful run has no "error" key, so the placeholder makes an unexpected success show up
    // as a mismatch rather than an empty text.
    return c.value("error", "<done>");
  }

  test::CodexSandbox sandbox_;
  Runtime rt_{2, 2};
  CardCodexRuns runs_;
  CardRunnerDeps deps_;
  fs::path inbox_;
};

TEST_F(CardRunnerTest, ASuccessfulRunWithProgressSessionAndResume) {
  // The stream mixes what must be shown with what must not. The text line is skipped, the two c1
  // events describe one command, the reasoning is private, and the message has spaces to trim.
  sandbox_.fake_stdout({
      "not json",
      std::string(R"({"type":"thread.started","thread_id":")") + kThread + "\"}",
      R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"rm -rf /"}})",
      R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","exit_code":2}})",
      R"({"type":"item.completed","item":{"type":"reasoning","text":"secret"}})",
      R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"  完成了  "}})",
      R"({"type":"turn.completed"})",
  });
  sandbox_.set_env("FAKE_CODEX_RESULT", R"({"schemaVersion":1,"requestId":"{id}","text":"好"})");
  test::write_file(sandbox_.scratch() / "a.png", test::black_png(2, 2));
  auto id = request_id(1);
  auto r = record(id);
  r.images = {{(sandbox_.scratch() / "a.png").string(), "图片 1"}};
  auto reply = start_card_codex(deps_, card(id), id, r, false);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ(
      vod::serialize_agent_ds_delivery_result(*reply),
      R"({"path":")" + (card(id) / "request.json").string() +
          R"(","sessionId":null,"sessionTitle":"Codex CLI","autoDelivered":true,"notice":null})");
  ASSERT_TRUE(runs_.wait(id, std::chrono::seconds(120)));
  EXPECT_EQ(test::read_file(card(id) / "completion.json"), "{\n  \"done\": true\n}");
  // The stored request is the compact form of the record as the caller gave it, while
  // completion.json is indented by two spaces.
  EXPECT_EQ(test::read_file(card(id) / "request.json"),
            json::write_compact(vod::agent_ds_delivery_json(r)).value());
  auto progress = nlohmann::json::parse(test::read_file(card(id) / "public-progress.json"));
  // Four item events give two entries: the start and end of c1 merge by id, and the reasoning is
  // dropped. Exit code 2 turns c1 to "failed", and a general label replaces the command line, so
  // "rm -rf /" never reaches the public file.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0]["id"], "c1");
  EXPECT_EQ(progress[0]["text"], "执行本机命令");
  EXPECT_EQ(progress[0]["status"], "failed");
  EXPECT_EQ(progress[1]["text"], "完成了");
  // The thread id is filed under the card's session, not under the request, which is how a later
  // request can find it.
  EXPECT_EQ(test::read_file(inbox_ / "sessions" / "session-quorvelle-a.json"),
            std::string("\"") + kThread + "\"");

  auto records = sandbox_.records();
  ASSERT_EQ(records.size(), 2u);  // probe, then the CLI
  auto canonical = fs::canonical(card(id)).string();
  // The probe gets the same sandbox mode and working folder as the real run, so a successful write
  // there says something about the run that follows.
  auto probe_argv = records[0]["argv"];
  EXPECT_EQ(probe_argv[0], "-a");
  EXPECT_EQ(probe_argv[3], "sandbox_mode=\"workspace-write\"");
  EXPECT_EQ(probe_argv[5], canonical);
  EXPECT_EQ(probe_argv[6], "sandbox");
  EXPECT_EQ(probe_argv[8], "sh");
  // "--" ends the options, so the final "-" is read as the prompt argument, meaning standard
  // input, and not as one more picture.
  nlohmann::json main_argv = {"-a",
                              "never",
                              "-c",
                              "sandbox_mode=\"workspace-write\"",
                              "-C",
                              canonical,
                              "exec",
                              "--skip-git-repo-check",
                              "--json",
                              "--image",
                              (sandbox_.scratch() / "a.png").string(),
                              "--",
                              "-"};
  EXPECT_EQ(records[1]["argv"], main_argv);
  EXPECT_EQ(records[1]["stdin"],
            r.text + "\n图片 1：" + (sandbox_.scratch() / "a.png").string() +
                "\n本次仅处理本卡要求；不要读取或修改素材库、源代码或其他任务目录。");
  // No probe file is left behind.
  for (const auto& name : test::names_in(card(id)))
    EXPECT_FALSE(name.starts_with(".quorvelle-write-probe-"));

  // Started before: the same reply, nothing new runs.
  auto again = start_card_codex(deps_, card(id), id, record(id), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(sandbox_.records().size(), 2u);

  // The next card request of the same card resumes the shared session.
  auto next = request_id(2);
  EXPECT_EQ(run(next, record(next)), nlohmann::json({{"done", true}}));
  auto resumed = sandbox_.records().back()["argv"];
  // Without pictures the fixed arguments fill positions 0 to 8, "--json" being the last, so
  // position 9 is the first that can vary. Here it is "resume" followed by the stored thread; in
  // an isolated run it is "--".
  EXPECT_EQ(resumed[9], "resume");
  EXPECT_EQ(resumed[10], kThread);
  // Isolated: a session.json of its own, no resume.
  auto isolated = request_id(3);
  EXPECT_EQ(run(isolated, record(isolated), true), nlohmann::json({{"done", true}}));
  EXPECT_EQ(sandbox_.records().back()["argv"][9], "--");
  EXPECT_TRUE(fs::exists(card(isolated) / "session.json"));
}

TEST_F(CardRunnerTest, StartRefusals) {
  test::write_file(sandbox_.scratch() / "b.bmp", "BM......");
  // The arrange step receives the request id, prepares any files on disk and returns the record to
  // start with.
  struct Case {
    std::string name;
    std::function<vod::AgentDsDelivery(const std::string&)> arrange;
    std::string error;
  } cases[] = {
      {"no card identity",
       [&](const std::string& id) {
         auto r = record(id);
         r.target_session_id.reset();
         return r;
       },
       "Codex CLI 缺少卡片身份"},
      {"bad image",
       [&](const std::string& id) {
         auto r = record(id);
         r.images = {{(sandbox_.scratch() / "b.bmp").string(), std::nullopt}};
         return r;
       },
       "Agent 图片附件仅支持 PNG、JPEG、WebP 或 GIF"},
      {"session record not a string",
       [&](const std::string& id) {
         test::write_file(inbox_ / "sessions" / "session-quorvelle-s1.json", "42");
         return record(id, "session-quorvelle-s1");
       },
       "json: invalid type: expected a string"},
      {"session record not a uuid",
       [&](const std::string& id) {
         // Valid JSON and a string, but not a UUID. It must be refused here, since the value would
         // otherwise become a command-line argument.
         test::write_file(inbox_ / "sessions" / "session-quorvelle-s2.json", "\"abc\"");
         return record(id, "session-quorvelle-s2");
       },
       "Codex 卡片会话记录无效"},
  };
  int n = 10;
  for (auto& c : cases) {
    auto id = request_id(n++);
    auto r = start_card_codex(deps_, card(id), id, c.arrange(id), false);
    EXPECT_EQ(error_text(r), c.error) << c.name;
    // A refusal must leave no request.json, because its presence would make a later attempt with
    // that id look already started. The id must not stay registered as running either.
    EXPECT_FALSE(fs::exists(card(id) / "request.json")) << c.name;
    EXPECT_FALSE(runs_.running(id));
  }
  // Depends on the missing identity being the first case, the one that gets number 10.
  EXPECT_FALSE(fs::exists(card(request_id(10))));  // refused before any folder
  deps_.find_codex = [] { return std::optional<fs::path>{}; };
  EXPECT_EQ(error_text(start_card_codex(deps_, card(request_id(20)), request_id(20),
                                        record(request_id(20)), false)),
            "未找到 Codex CLI，请在设置中安装并登录");
}

TEST_F(CardRunnerTest, OneRunPerCardAndCancelMidRun) {
  // With the gate closed the fake stays alive after starting, so the second start and the cancel
  // surely meet a run in progress.
  sandbox_.close_gate();
  auto first = request_id(30);
  ASSERT_TRUE(start_card_codex(deps_, card(first), first, record(first), false));
  ASSERT_TRUE(sandbox_.wait_started(2));  // probe and the CLI
  // Another request id and folder but the same session, so the refusal shows that the lock belongs
  // to the card and not to the request.
  auto second = request_id(31);
  EXPECT_EQ(error_text(start_card_codex(deps_, card(second), second, record(second), false)),
            "此卡片的 Codex CLI 尚未结束，请等待或停止原任务");
  EXPECT_TRUE(runs_.running(first));
  // A stop returns only once completion.json is in place.
  ASSERT_TRUE(runs_.cancel_and_wait(first, std::chrono::seconds(60)));
  EXPECT_EQ(test::read_file(card(first) / "completion.json"),
            "{\n  \"error\": \"Codex CLI 已停止\"\n}");
  EXPECT_FALSE(runs_.running(first));
  // Must come before the next run, which would otherwise hang at the gate.
  sandbox_.open_gate();
  // The card is free again.
  sandbox_.set_env("FAKE_CODEX_RESULT", R"({"schemaVersion":1,"requestId":"{id}","text":"x"})");
  sandbox_.fake_stdout({R"({"type":"turn.completed"})"});
  EXPECT_EQ(run(second, record(second)), nlohmann::json({{"done", true}}));
}

TEST_F(CardRunnerTest, RunFailuresEndInCompletion) {
  const std::string done_turn = R"({"type":"turn.completed"})";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"probe prints nothing", [&] { sandbox_.set_env("FAKE_CODEX_SANDBOX", "silent"); },
       "Codex CLI 工作目录写入检查失败，尚未调用模型；请检查任务目录权限及设置中的 CLI 安装："
       "未返回写入成功确认（exit code: 0）"},
      {"probe fails", [&] { sandbox_.set_env("FAKE_CODEX_SANDBOX", "fail"); },
       "Codex CLI 工作目录写入检查失败，尚未调用模型；请检查任务目录权限及设置中的 CLI 安装："
       "sandbox refused: permission denied"},
      {"bad thread id",
       [&] {
         sandbox_.fake_stdout({R"({"type":"thread.started","thread_id":"nope"})", done_turn});
       },
       "Codex CLI 返回会话身份无效"},
      {"no result, agent said why",
       [&] {
         sandbox_.fake_stdout(
             {R"({"type":"item.completed","item":{"type":"agent_message","text":"无权限"}})",
              done_turn});
       },
       "Codex CLI 未写回结果文件；Agent 说明：无权限"},
      {"no result, silent", [&] { sandbox_.fake_stdout({done_turn}); },
       "Codex CLI 未写回结果文件；Agent 未提供失败说明"},
      {"version 2 result",
       [&] {
         // The result also carries an error text, but the version is checked first, so "x" is
         // never reported.
         sandbox_.fake_stdout({done_turn});
         sandbox_.set_env("FAKE_CODEX_RESULT",
                          R"({"schemaVersion":2,"requestId":"{id}","error":"x"})");
       },
       "Codex CLI 返回协议版本无效"},
      {"turn failed",
       [&] { sandbox_.fake_stdout({R"({"type":"turn.failed","error":{"message":"quota"}})"}); },
       "Codex CLI 执行失败：error: quota"},
      {"exit without turn",
       [&] {
         sandbox_.fake_stdout({});
         sandbox_.set_env("FAKE_CODEX_EXIT", "3");
         // 9,216 letters, a byte that is not valid UTF-8 and three more letters. The message has
         // to be cut and must still be countable text, so this case is checked by its beginning
         // and a cap of 1,800 characters; its error field stays empty.
         sandbox_.set_env("FAKE_CODEX_STDERR", std::string(9 * 1024, 'e') + "\xff" + "end");
       },
       ""},
      {"over the limit",
       [&] {
         sandbox_.close_gate();
         // The loop does not restore this limit, so the case has to stay last. The expected
         // message still says 30 minutes because its text is fixed and not derived from the limit.
         deps_.timings.run_limit = std::chrono::milliseconds(300);
       },
       "Codex CLI 执行超时（30 分钟）"},
  };
  int n = 40;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset before each case, since a leftover exit code or result would change how the next one
    // ends.
    for (const char* knob :
         {"FAKE_CODEX_SANDBOX", "FAKE_CODEX_RESULT", "FAKE_CODEX_EXIT", "FAKE_CODEX_STDERR"}) {
      sandbox_.set_env(knob, nullptr);
    }
    sandbox_.fake_stdout({});
    c.arrange();
    auto id = request_id(n++);
    auto error = error_of(id);
    if (c.name == "exit without turn") {
      EXPECT_TRUE(error.starts_with("Codex CLI 执行失败：stderr: eeee")) << error;
      EXPECT_LE(text::scalar_count(error), 1800u);
    } else {
      EXPECT_EQ(error, c.error);
    }
    // Lets go a fake still held at the gate by the timeout case; for the others it changes
    // nothing.
    sandbox_.open_gate();
  }
}

TEST(CardRunnerDesign, TheLimitsAreTheDesignValues) {
  CardRunTimings t;
  EXPECT_EQ(t.probe_limit, std::chrono::seconds(30));
  // 1,800 s is the 30 minutes named in the timeout message, so the two must change together.
  EXPECT_EQ(t.run_limit, std::chrono::seconds(1800));
}

}  // namespace
}  // namespace qv::providers::codex
