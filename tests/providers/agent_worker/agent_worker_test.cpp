/*
 * Runs the agent worker caller with a fake node program placed first on PATH, so no real worker is
 * started. The fixture builds a small checkout holding the worker's script and the cloud
 * environment file; tests bend the settings or the fake's FAKE_NODE_ variables and compare the
 * reply or the error text. The order of the checks before the start matters as much as their
 * texts, so some cases break two things at once. The last test checks prompt input and reply
 * without a process.
 */
#include "providers/agent_worker/agent_worker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "common/build_paths.h"
#include "support/runtime.h"
#include "tests/common/error_text.h"
#include "tests/common/scoped_env.h"
#include "tests/common/scratch_dir.h"

namespace qv::providers::agent_worker {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using test::error_text;

class AgentWorker : public ::testing::Test {
 protected:
  // The two files are what the folder search and the environment check look for. source_dir names
  // a folder that is not made, so the variable alone decides where the worker is.
  AgentWorker() {
    test::write_file(worker_ / "src/local/cli.ts", "");
    test::write_file(scratch_ / "apps/cloud/.env", "DEEPSEEK_API_KEY=x\n");
    settings_.worker_dir_var = worker_;
    settings_.source_dir = scratch_ / "nowhere";
  }

  Result<nlohmann::json> call(const nlohmann::json& input,
                              std::string entry = std::string(kPromptScript)) {
    auto f = asio::co_spawn(rt_.executor(), run_agent_worker(settings_, input, std::move(entry)),
                            asio::use_future);
    return f.get();
  }

  test::ScratchDir scratch_;
  fs::path worker_ = scratch_ / "apps/agent-worker";
  WorkerSettings settings_;
  // Member order matters: path_ must exist before path_env_ takes its characters, and the runtime
  // comes last so that it is gone before PATH and the scratch folder are put away.
  std::string path_ = std::string(QV_SOURCE_DIR) + "/tests/fakes/node:" + std::getenv("PATH");
  test::ScopedEnv path_env_{"PATH", path_.c_str()};
  Runtime rt_{1, 1};
};

TEST_F(AgentWorker, DesignLimits) {
  WorkerSettings d;
  EXPECT_EQ(d.limit, std::chrono::seconds(90));
  EXPECT_EQ(d.max_reply_bytes, 262144u);
}

TEST_F(AgentWorker, WorkerFolderChoices) {
  EXPECT_EQ(*find_agent_worker_dir(settings_), worker_);
  // A variable naming a folder without the run script is passed over.
  settings_.worker_dir_var = scratch_ / "empty";
  EXPECT_EQ(error_text(find_agent_worker_dir(settings_)),
            "未找到 apps/agent-worker；可设置 QUORVELLE_AGENT_WORKER_DIR");
  // The second choice is found relative to source_dir: two up from checkout/apps/desktop/src is
  // checkout/apps, then agent-worker. The source folder has to be made, since the system resolves
  // .. only through folders that exist.
  settings_.source_dir = scratch_ / "checkout/apps/desktop/src";
  fs::create_directories(settings_.source_dir);
  test::write_file(scratch_ / "checkout/apps/agent-worker/src/local/cli.ts", "");
  EXPECT_EQ(*find_agent_worker_dir(settings_), settings_.source_dir / "../../agent-worker");
  // The environment file is tested on its own: health says false, a call refuses.
  EXPECT_FALSE(is_existing_file(agent_worker_env_file(*find_agent_worker_dir(settings_))));
  EXPECT_TRUE(is_existing_file(agent_worker_env_file(worker_)));
}

TEST_F(AgentWorker, OneCallSendsCompactSortedInputAndReadsTheReply) {
  test::ScopedEnv record("FAKE_NODE_RECORD", (scratch_ / "record.json").c_str());
  // Keys are out of order and blanks uneven here; parsing sorts the keys and a compact dump drops
  // the blanks, which the recorded stdin must show.
  nlohmann::json input =
      nlohmann::json::parse(R"({"originalPrompt":"猫","b":[1, 2],"a":{"z":1,"y":2}})");
  auto reply = call(input);
  ASSERT_TRUE(reply) << error_text(reply);
  EXPECT_EQ((*reply)["prompt"], "compiled: 猫");
  auto rec = nlohmann::json::parse(test::read_file(scratch_ / "record.json"));
  EXPECT_EQ(rec["argv"],
            nlohmann::json::array({"--env-file=" + (worker_ / "../cloud/.env").string(),
                                   "src/local/prompt-agent-cli.ts"}));
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::canonical(worker_));
  EXPECT_EQ(rec["stdin"], R"({"a":{"y":2,"z":1},"b":[1,2],"originalPrompt":"猫"})");
}

TEST_F(AgentWorker, Failures) {
  settings_.max_reply_bytes = 100;
  // 98 letters and two quotes make exactly the 100 bytes allowed; the case with a further space
  // has 101 and must fail.
  const std::string exactly = "\"" + std::string(98, 'x') + "\"";
  struct Case {
    std::string what;
    std::vector<std::pair<const char*, std::string>> env;
    std::string entry;
    std::string expected;  // "<ok>", exact, or a prefix ending in ": "
  } cases[] = {
      {"reply then line break", {{"FAKE_NODE_STDOUT", "{}\n"}}, "", "<ok>"},
      {"reply then a log line",
       {{"FAKE_NODE_STDOUT", "{}\nlog\n"}},
       "",
       "解析 Agent Worker 响应失败: "},
      {"reply at the limit", {{"FAKE_NODE_STDOUT", exactly}}, "", "<ok>"},
      {"reply over the limit",
       {{"FAKE_NODE_STDOUT", exactly + " "}},
       "",
       "Agent checkpoint 超过本机预览上限"},
      {"exit 1, blank stderr",
       {{"FAKE_NODE_EXIT", "1"}, {"FAKE_NODE_STDERR", " \n\t"}},
       "",
       "本机 Agent Worker 执行失败"},
      {"exit 1, a word",
       {{"FAKE_NODE_EXIT", "1"}, {"FAKE_NODE_STDERR", "boom\n"}},
       "",
       "本机 Agent Worker 执行失败: boom"},
      {"unknown entry", {}, "src/other.ts", "未知的本机 Agent 入口"},
      {"hangs", {{"FAKE_NODE_HANG", "1"}}, "", "DeepSeek 回合超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The variables stay set until the end of this turn and are put back before the next case, so
    // no case sees the fake behaviour chosen by another.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<test::ScopedEnv>(k, v.c_str()));
    // Only the worker that never ends meets the limit.
    settings_.limit = c.env.empty() || c.env[0].first != std::string("FAKE_NODE_HANG")
                          ? std::chrono::milliseconds(std::chrono::seconds(90))
                          : std::chrono::milliseconds(300);
    auto got = error_text(
        call(nlohmann::json::object(), c.entry.empty() ? std::string(kPromptScript) : c.entry));
    if (c.expected.ends_with(": ")) {
      EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(AgentWorker, FailuresBeforeAndAtTheStart) {
  // The worker folder is missing as well, so getting the gate's text shows that the gate is asked
  // before the folder is looked for.
  settings_.gate = [] { return Result<void>(fail(AppError::other("closed"))); };
  settings_.worker_dir_var.reset();
  EXPECT_EQ(error_text(call(nlohmann::json::object())), "closed");
  settings_.gate = nullptr;
  settings_.worker_dir_var = worker_;
  // The string starts with a byte that is not valid UTF-8, on which nlohmann::json's dump throws
  // by default; the caller must turn that into an error text.
  EXPECT_EQ(error_text(call("\xff not utf-8")).rfind("序列化 Agent checkpoint 失败: ", 0), 0u);
  {
    // PATH names a folder that is not there, so node cannot be found. The end of the block brings
    // the fake back.
    test::ScopedEnv no_node("PATH", (scratch_ / "empty-path").c_str());
    EXPECT_EQ(error_text(call(nlohmann::json::object())).rfind("启动本机 Agent Worker 失败: ", 0),
              0u);
  }
  fs::remove(scratch_ / "apps/cloud/.env");
  // The environment file is tested before the entry.
  EXPECT_EQ(error_text(call(nlohmann::json::object(), "src/other.ts")),
            "缺少 apps/cloud/.env，无法读取本机 DeepSeek 配置");
}

TEST(CompilePrompt, InputAndReplyChecks) {
  const std::string bad_prompt = "Agent 模式需要有效的原始 prompt";
  const std::string bad_refs = "Agent 模式最多处理 8 张参考图";
  // Each of these characters takes four bytes and two UTF-16 units, so a pass at 12000 shows that
  // the limit counts code points. The first case also has outer blanks that do not count, and one
  // more letter makes 12001 and is refused.
  std::string astral12000;
  for (int i = 0; i < 12000; ++i) astral12000 += "\xf0\x9f\x98\x80";
  // The elements are plain zeros: the check looks at the number of references, eight at most, and
  // not at what they hold.
  auto refs = [](int n) { return nlohmann::json(std::vector<int>(n, 0)); };
  struct Case {
    nlohmann::json input;
    std::string expected;
  } cases[] = {
      {{{"originalPrompt", "  " + astral12000 + "\n"}, {"references", refs(0)}}, "<ok>"},
      {{{"originalPrompt", astral12000 + "x"}, {"references", refs(0)}}, bad_prompt},
      {{{"originalPrompt", " \u3000"}, {"references", refs(0)}}, bad_prompt},
      {{{"originalPrompt", 5}, {"references", refs(0)}}, bad_prompt},
      {nlohmann::json::array(), bad_prompt},
      {{{"originalPrompt", "猫"}, {"references", refs(8)}}, "<ok>"},
      {{{"originalPrompt", "猫"}, {"references", refs(9)}}, bad_refs},
      {{{"originalPrompt", "猫"}}, bad_refs},
      {{{"originalPrompt", "猫"}, {"references", "x"}}, bad_refs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump().substr(0, 80));
    EXPECT_EQ(error_text(check_compile_prompt_input(c.input)), c.expected);
  }
  EXPECT_EQ(error_text(check_compile_prompt_reply({{"prompt", "a"}, {"extra", 1}})), "<ok>");
  for (const auto& r : {nlohmann::json{{"prompt", " \n"}}, nlohmann::json{{"prompt", 1}},
                        nlohmann::json::object(), nlohmann::json("a")}) {
    EXPECT_EQ(error_text(check_compile_prompt_reply(r)), "Agent 没有返回可用 prompt");
  }
}

}  // namespace
}  // namespace qv::providers::agent_worker
