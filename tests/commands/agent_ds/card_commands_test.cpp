// The Virid OD card commands through the headless host: the release host's gate, the local
// transport against the fake agent-session service, and Codex card runs against the fake codex
// on the development host (start, progress, stop, result, a host killed mid-run).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "common/build_paths.h"
#include "fakes/agent_session/fake_agent_session.h"
#include "fakes/codex/codex_sandbox.h"
#include "tests/common/cli_launcher.h"
#include "tests/common/scratch_dir.h"
#include "tests/common/test_host.h"

namespace qv::commands {
namespace {
namespace fs = std::filesystem;
using test::TestHost;

constexpr const char* kProject = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kNode = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string request_id(int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "17343000000%02d-7c9e6679-7425-40de-944b-e07fc1f90ae7", n);
  return buf;
}

nlohmann::json start_args(const std::string& id, const char* purpose, const char* transport) {
  nlohmann::json a = {{"requestId", id},
                      {"instruction", "改写"},
                      {"source", "原文"},
                      {"imageProvider", "codex"},
                      {"sessionScope", {{"projectId", kProject}, {"nodeId", kNode}}},
                      {"sessionGeneration", true}};
  if (purpose) a["purpose"] = purpose;
  if (transport) a["transport"] = transport;
  return a;
}

std::pair<int, std::string> call(TestHost& host, const std::string& name,
                                 const nlohmann::json& args) {
  auto c = host.start_invoke(name, args);
  return TestHost::answer_of(c);
}

// Processes whose command line mentions `needle`, from /proc.
std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(AgentDsReleaseHost, GatesAndTheOpenAgentTextRun) {
  test::ScratchDir dir;
  test::FakeAgentSession service;
  TestHost host(dir.path(), {{"QUORVELLE_VANTREL_WEB_URL", service.base_url()}});
  auto agent_dir = dir / "data" / ".agent-z";
  struct Case {
    const char* name;
    nlohmann::json args;
  } gated[] = {
      {"agent_ds_workflow_start", start_args(request_id(1), "planning", nullptr)},
      {"agent_ds_workflow_start", start_args(request_id(2), "planning-v2", nullptr)},
      {"agent_ds_workflow_start", start_args(request_id(3), nullptr, nullptr)},
      {"agent_ds_chat", {{"text", "你好"}, {"images", nlohmann::json::array()}}},
      {"agent_ds_workflow_feedback",
       {{"requestId", request_id(1)}, {"revision", 1}, {"text", "{}"}, {"error", nullptr}}},
  };
  for (const auto& c : gated) {
    auto [status, body] = call(host, c.name, c.args);
    EXPECT_EQ(status, 400) << c.name;
    EXPECT_EQ(body, "\"Virid OD 仅在开发构建中开放\"") << c.name;
    EXPECT_FALSE(fs::exists(agent_dir)) << c.name;
  }
  EXPECT_TRUE(service.requests().empty());

  // "agent-text" runs in every build: queued, then delivered to the card's own session.
  auto reply =
      host.invoke("agent_ds_workflow_start", start_args(request_id(4), "agent-text", nullptr));
  auto pending = agent_dir / "ds-inbox" / "pending" / (request_id(4) + ".json");
  EXPECT_EQ(reply["path"], pending.string());
  EXPECT_EQ(reply["autoDelivered"], true);
  EXPECT_EQ(reply["sessionTitle"], "本卡独立会话");
  EXPECT_TRUE(fs::exists(pending));
  // The service refusing the card's session: still a reply, with the notice.
  service.set_create_echo("session-quorvelle-other");
  auto refused =
      host.invoke("agent_ds_workflow_start", start_args(request_id(9), "agent-text", nullptr));
  EXPECT_EQ(refused["autoDelivered"], false);
  EXPECT_EQ(refused["notice"], "VANTREL 未返回本卡绑定的会话，已停止投递");
  EXPECT_EQ(host.invoke("agent_ds_workflow_result", {{"requestId", request_id(4)}}), nullptr);
  EXPECT_EQ(host.invoke("agent_ds_workflow_progress", {{"requestId", request_id(4)}}),
            nlohmann::json::array());
}

// The asking card's identity: its shape is an argument error, an id that is not a UUID the
// start's own refusal, which a release build's gate precedes for a development-only purpose.
TEST(AgentDsReleaseHost, SessionScopeRefusalsAndTheirOrder) {
  test::ScratchDir dir;
  test::FakeAgentSession service;
  TestHost host(dir.path(), {{"QUORVELLE_VANTREL_WEB_URL", service.base_url()}});
  const std::string arg_error =
      "\"invalid args `sessionScope` for command `agent_ds_workflow_start`";
  const std::string not_uuid = "\"工作流会话的项目或卡片标识无效\"";
  struct Case {
    const char* name;
    const char* purpose;
    nlohmann::json scope;
    std::string body;  // the whole reply, or its beginning for an argument error
  } cases[] = {
      {"project id not a UUID", "agent-text", {{"projectId", "x"}, {"nodeId", kNode}}, not_uuid},
      {"node id not a UUID", "agent-text", {{"projectId", kProject}, {"nodeId", "n-1"}}, not_uuid},
      {"as an array", "agent-text", nlohmann::json::array({"x", kNode}), not_uuid},
      {"gate first",
       "planning",
       {{"projectId", "x"}, {"nodeId", kNode}},
       "\"Virid OD 仅在开发构建中开放\""},
      {"node id missing", "agent-text", {{"projectId", kProject}}, arg_error},
      {"node id a number", "agent-text", {{"projectId", kProject}, {"nodeId", 7}}, arg_error},
      {"another key",
       "agent-text",
       {{"projectId", kProject}, {"nodeId", kNode}, {"x", 1}},
       arg_error},
      {"arg error before the gate", "planning", {{"projectId", kProject}}, arg_error},
  };
  int n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = start_args(request_id(n++), c.purpose, nullptr);
    args["sessionScope"] = c.scope;
    auto [status, body] = call(host, "agent_ds_workflow_start", args);
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(body.starts_with(c.body)) << body;
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(AgentDsDevHost, ChatIsQueuedWhenTheServiceIsDown) {
  test::ScratchDir dir;
  unsigned short port;
  {
    test::FakeAgentSession gone;  // a free port with nobody behind it
    port = gone.port();
  }
  TestHost host(dir.path(),
                {{"QUORVELLE_VANTREL_WEB_URL", "http://127.0.0.1:" + std::to_string(port)}}, {},
                QV_TEST_HOST_DEV_BIN);
  auto reply = host.invoke("agent_ds_chat", {{"text", " 你好 "}, {"images", {"/x.png"}}});
  EXPECT_EQ(reply["autoDelivered"], false);
  EXPECT_EQ(reply["sessionId"], nullptr);
  auto notice = reply["notice"].get<std::string>();
  EXPECT_TRUE(notice.starts_with("连接本机 VANTREL 失败（")) << notice;
  auto queued = nlohmann::json::parse(test::read_file(reply["path"].get<std::string>()));
  EXPECT_EQ(queued["message"], "你好");
  EXPECT_EQ(queued["delivery"]["notice"], notice);
}

TEST(AgentDsDevHost, LocalDeliveryWritesTheOutcomeBack) {
  test::ScratchDir dir;
  test::FakeAgentSession service;
  TestHost host(dir.path(), {{"QUORVELLE_VANTREL_WEB_URL", service.base_url()}}, {},
                QV_TEST_HOST_DEV_BIN);
  auto reply =
      host.invoke("agent_ds_workflow_start", start_args(request_id(5), "planning", "local-ds"));
  ASSERT_EQ(reply["autoDelivered"], true) << reply;
  EXPECT_EQ(reply["sessionTitle"], "本卡独立会话");
  auto pending = nlohmann::json::parse(test::read_file(dir / "data" / ".agent-z" / "ds-inbox" /
                                                       "pending" / (request_id(5) + ".json")));
  EXPECT_EQ(pending["delivery"]["delivered"], true);
  EXPECT_EQ(pending["delivery"]["sessionId"], pending["targetSessionId"]);
  auto prompt = service.requests().back();
  EXPECT_EQ(prompt.target, "/api/session.prompt");
  // A second start of the id: the duplicate notice, nothing sent again.
  auto before = service.requests().size();
  auto again =
      host.invoke("agent_ds_workflow_start", start_args(request_id(5), "planning", "local-ds"));
  EXPECT_EQ(again["notice"], "请求已投递，等待原请求结果；未重复发送");
  EXPECT_EQ(service.requests().size(), before);
}

class CodexCardHostTest : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env(const fs::path& dir) {
    test::install_cli_launcher(dir / "data");
    return {{"QUORVELLE_CODEX_BINARY", test::fake_codex_path().string()},
            {"FAKE_CODEX_GATE", (dir / "gate").string()},
            {"FAKE_CODEX_STARTED", (dir / "started").string()},
            {"FAKE_CODEX_STDOUT_FILE", (dir / "stdout").string()},
            {"FAKE_CODEX_RESULT", R"({"schemaVersion":1,"requestId":"{id}","text":"好"})"}};
  }
  static std::size_t started_runs(const fs::path& dir) {
    std::ifstream f(dir / "started");
    std::size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }
  // Polls the host until `n` runs of the fake have started (each poll is a real call).
  static bool wait_started(TestHost& host, const fs::path& dir, std::size_t n,
                           const std::string& id) {
    for (int i = 0; i < 6000 && started_runs(dir) < n; ++i) {
      (void)call(host, "agent_ds_workflow_progress", {{"requestId", id}});
    }
    return started_runs(dir) >= n;
  }
};

TEST_F(CodexCardHostTest, StartProgressStopAndResult) {
  test::ScratchDir dir;
  test::write_file(
      dir / "stdout",
      R"({"type":"item.started","item":{"id":"c1","type":"command_execution"}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","exit_code":0}})"
      "\n"
      R"({"type":"turn.completed"})"
      "\n");
  TestHost host(dir.path(), env(dir.path()), {}, QV_TEST_HOST_DEV_BIN);
  // A finished run: progress and result.
  test::write_file(dir / "gate", "");
  auto id = request_id(6);
  auto reply = host.invoke("agent_ds_workflow_start", start_args(id, "agent-text", "codex-cli"));
  EXPECT_EQ(reply["sessionTitle"], "Codex CLI");
  EXPECT_EQ(reply["autoDelivered"], true);
  nlohmann::json result;
  for (int i = 0; i < 6000 && result.is_null(); ++i) {
    result = host.invoke("agent_ds_workflow_result", {{"requestId", id}});
  }
  EXPECT_EQ(result["text"], "好");
  auto progress = host.invoke("agent_ds_workflow_progress", {{"requestId", id}});
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["status"], "done");

  // A run stopped while the CLI works: the stop returns once completion.json is there.
  fs::remove(dir / "gate");
  auto stopped = request_id(7);
  host.invoke("agent_ds_workflow_start", start_args(stopped, "agent-text", "codex-cli"));
  ASSERT_TRUE(wait_started(host, dir.path(), 4, stopped));
  EXPECT_EQ(host.invoke("agent_ds_workflow_result", {{"requestId", stopped}}), nullptr);
  EXPECT_EQ(host.invoke("agent_ds_workflow_cancel", {{"requestId", stopped}}), nullptr);
  auto failed = host.invoke("agent_ds_workflow_result", {{"requestId", stopped}});
  EXPECT_EQ(failed,
            nlohmann::json(
                {{"schemaVersion", 1}, {"requestId", stopped}, {"error", "Codex CLI 已停止"}}));
  EXPECT_TRUE(
      processes_naming(fs::canonical(dir / "data").string() + "/.agent-z/ds-inbox/codex/" + stopped)
          .empty());
}

TEST_F(CodexCardHostTest, AHostKilledMidRunLeavesAnInterruptedRunAndNoSurvivor) {
  test::ScratchDir dir;
  test::write_file(dir / "stdout", "");
  auto id = request_id(8);
  auto card = dir / "data" / ".agent-z" / "ds-inbox" / "codex" / id;
  {
    TestHost host(dir.path(), env(dir.path()), {}, QV_TEST_HOST_DEV_BIN);
    host.invoke("agent_ds_workflow_start", start_args(id, "agent-text", "codex-cli"));
    ASSERT_TRUE(wait_started(host, dir.path(), 2, id));
    ::kill(host.pid(), SIGKILL);
  }
  // The launcher ends the CLI and its descendants when the host dies.
  bool gone = false;
  // A busy machine may take a while to reap them; wait up to 30 s.
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = processes_naming(card.string()).empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  TestHost again(dir.path(), env(dir.path()), {}, QV_TEST_HOST_DEV_BIN);
  auto result = again.invoke("agent_ds_workflow_result", {{"requestId", id}});
  EXPECT_EQ(result["submissionUnknown"], true);
  EXPECT_EQ(result["error"], "Codex CLI 已中断，提交状态未知；未自动重发，请检查原任务后重新运行");
}

}  // namespace
}  // namespace qv::commands
