// Agent Z and Agent G: the workspace and bridge files, the written bridge under Debian's real
// node speaking JSON-RPC lines, the message body, and sends through the dispatcher into panes of
// a real private tmux server running the fake `claude`.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "commands/command_deps.h"
#include "commands/register.h"
#include "common/build_paths.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "common/test_app.h"
#include "common/test_library.h"
#include "core/local_agents/agent_z/inbox.h"
#include "core/local_agents/agent_z/workspace.h"
#include "platform/process.h"
#include "providers/agent_z/terminals.h"

namespace qv::commands {
namespace {

namespace fs = std::filesystem;
namespace az = core::local_agents::agent_z;
namespace pz = providers::agent_z;
using nlohmann::json;

std::string repeat(const char* piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

az::AgentZFolders scratch_folders(const test::ScratchDir& dir) {
  return az::agent_z_folders(dir / "checkout/src/core/local_agents", std::nullopt, dir / "data");
}

TEST(AgentZWorkspace, FoldersFilesAndTheirRules) {
  test::ScratchDir dir;
  auto f = scratch_folders(dir);
  EXPECT_EQ(f.bridge, dir / "checkout/src/core/local_agents/../../../.agent-z");
  EXPECT_EQ(f.workspace, dir / "data/agent-z/workspace");
  EXPECT_EQ(az::agent_z_folders("/s", std::string(""), dir / "data").workspace, fs::path(""));
  EXPECT_EQ(az::agent_z_folders("/s", std::nullopt, std::nullopt).workspace,
            fs::path("/s/../../../.agent-z/agent-z/workspace"));

  ASSERT_TRUE(az::prepare_agent_z_workspace(f));
  EXPECT_TRUE(fs::is_directory(f.inbox) && fs::is_directory(f.rpc));
  auto agents = test::read_file(f.workspace / "AGENTS.md");
  EXPECT_EQ(std::count(agents.begin(), agents.end(), '\n'), 8);
  EXPECT_TRUE(agents.starts_with("# Quorvelle Agent 工作区\n\n你是 Quorvelle"));
  EXPECT_EQ(test::read_file(f.bridge / "mcp-bridge.mjs"), az::agent_z_bridge_script());
  auto config = test::read_file(f.bridge / "mcp.json");
  EXPECT_EQ(config, "{\n  \"mcpServers\": {\n    \"quorvelle\": {\n      \"args\": [\n        \"" +
                        (f.bridge / "mcp-bridge.mjs").string() + "\",\n        \"" +
                        f.inbox.string() + "\",\n        \"" + f.rpc.string() +
                        "\"\n      ],\n      \"command\": \"node\"\n    }\n  }\n}\n");
  // The user's own instructions stay; the bridge files are written again, byte for byte.
  test::write_file(f.workspace / "AGENTS.md", "mine");
  ASSERT_TRUE(az::prepare_agent_z_workspace(f));
  EXPECT_EQ(test::read_file(f.workspace / "AGENTS.md"), "mine");
  EXPECT_EQ(test::read_file(f.bridge / "mcp.json"), config);

  // A folder where the instruction file belongs.
  auto g = f;
  g.workspace = dir / "ws2";
  fs::create_directories(g.workspace / "AGENTS.md");
  auto r = az::prepare_agent_z_workspace(g);
  ASSERT_FALSE(r);
  EXPECT_TRUE(format_app_error(r.error()).starts_with("写出工作区约束失败: "))
      << format_app_error(r.error());
}

TEST(AgentZMessage, ChecksAndBody) {
  EXPECT_EQ(format_app_error(az::check_agent_z_message(" \n ", 0).error()),
            "消息须为 1–12000 个字符");
  EXPECT_TRUE(az::check_agent_z_message(repeat("字", 12000), 10));
  EXPECT_FALSE(az::check_agent_z_message(repeat("字", 12001), 0));
  EXPECT_EQ(format_app_error(az::check_agent_z_message("hi", 11).error()),
            "Agent 最多附带 10 张参考图");
  struct Case {
    std::string text;
    std::vector<std::string> images, names;
    std::string body;
  } cases[] = {
      {"  第一行 \r\n\n  第二行\n\n", {}, {}, "第一行 第二行"},
      {"画",
       {"/a.png", "/b c.png"},
       {"  猫  "},
       "画\u3000参考图1（猫）：/a.png | 参考图2：/b c.png"},
      {"画", {"/a.png"}, {" ", "多余"}, "画\u3000参考图1：/a.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(az::format_reference_lines(c.text, c.images, c.names), c.body) << c.text;
  }
}

TEST(AgentZArgs, EngineTitleAndArgumentVector) {
  EXPECT_EQ(pz::agent_engine(std::string("g")), "g");
  for (auto e : {std::optional<std::string>("G"), std::optional<std::string>("gg"),
                 std::optional<std::string>(""), std::optional<std::string>()}) {
    EXPECT_EQ(pz::agent_engine(e), "z");
  }
  EXPECT_EQ(pz::agent_terminal_title("g"), "Quorvelle Agent G");
  EXPECT_EQ(pz::claude_agent_args("g", "/opt/my codex", "/b"),
            std::vector<std::string>{"/opt/my codex"});
  auto z = pz::claude_agent_args("z", "/opt/my claude", "/b r");
  ASSERT_EQ(z.size(), 8u);
  EXPECT_EQ(z[0], "/opt/my claude");
  EXPECT_EQ(z[2], "/b r/mcp.json");
  EXPECT_EQ(z[5],
            "--disallowedTools=Bash,Edit,Write,NotebookEdit,WebFetch,WebSearch,TodoWrite,Task,"
            "Agent,Glob,Grep");
  EXPECT_TRUE(z[7].starts_with("你是 Quorvelle 桌面应用内嵌的「Agent Z」"));
}

// The bridge as the Claude Code CLI runs it: node, the script, the two folders.
class Bridge {
 public:
  explicit Bridge(const az::AgentZFolders& f) {
    platform::ProcessOptions o;
    o.program = "node";
    o.args = {(f.bridge / "mcp-bridge.mjs").string(), f.inbox.string(), f.rpc.string()};
    o.stdin_mode = platform::Stdio::Pipe;
    o.stdout_mode = platform::Stdio::Pipe;
    child_.emplace(std::move(*platform::ChildProcess::spawn(o)));
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(child_->stdin_fd(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next reply line, or null when none comes within `wait_ms`.
  json next(int wait_ms = 30000) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line);
      }
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return nullptr;
      char chunk[4096];
      auto n = ::read(child_->stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::string buf_;
};

json call(int id, const std::string& name, json args) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", std::move(args)}}}};
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().string().ends_with(suffix)) out.push_back(e.path());
  }
  return out;
}

TEST(AgentZBridge, SpeaksJsonRpcUnderRealNode) {
  test::ScratchDir dir;
  auto f = scratch_folders(dir);
  ASSERT_TRUE(az::prepare_agent_z_workspace(f));
  Bridge b(f);
  b.send("");
  b.send("not json");
  b.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  b.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(b.next(), json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":
    "2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"quorvelle-agent-z",
    "version":"0.3.0"}}})"));
  b.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  auto tools = b.next()["result"]["tools"];
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]["name"], "send_to_creation_board");
  EXPECT_EQ(tools[1]["name"], "dreamina_generate");
  EXPECT_EQ(tools[2]["name"], "understand_asset");
  EXPECT_EQ(tools[2]["inputSchema"]["required"], json::array({"image_path"}));
  b.send(R"({"jsonrpc":"2.0","id":3,"method":"nope"})");
  EXPECT_EQ(b.next(), json::parse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,
    "message":"Method not found: nope"}})"));

  auto text_of = [](const json& reply) { return reply["result"]["content"][0]["text"]; };
  b.send(call(4, "send_to_creation_board", {{"text", "   "}}).dump());
  auto blank = b.next();
  EXPECT_EQ(text_of(blank), "调用失败：text 不能为空");
  EXPECT_EQ(blank["result"]["isError"], true);
  EXPECT_TRUE(fs::is_empty(f.inbox));
  b.send(call(5, "send_to_creation_board", {{"text", " 猫\n狗 "}}).dump());
  EXPECT_EQ(text_of(b.next()), "已送入 Quorvelle 创作板");
  auto events = files_in(f.inbox, ".json");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(test::read_file(events[0]), R"({"text":" 猫\n狗 "})");
  b.send(call(6, "bogus", json::object()).dump());
  auto unknown = b.next();
  EXPECT_EQ(text_of(unknown), "未知工具：bogus");
  EXPECT_EQ(unknown["result"]["isError"], true);

  // Three rpc calls pending at once, answered in the opposite order.
  b.send(call(7, "dreamina_generate", {{"prompt", "海"}}).dump());
  b.send(call(8, "understand_asset", {{"image_path", "/x.png"}}).dump());
  b.send(call(9, "understand_asset", {{"image_path", "/y.png"}}).dump());
  std::vector<fs::path> requests;
  for (int i = 0; i < 3000 && requests.size() < 3; ++i) {
    requests = files_in(f.rpc, ".req.json");
    if (requests.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(requests.size(), 3u);
  std::map<std::string, std::string> by_arg;
  for (const auto& r : requests) {
    auto req = nlohmann::ordered_json::parse(test::read_file(r));
    std::vector<std::string> keys;
    for (const auto& [k, v] : req.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "tool", "args"}));
    auto arg = req["tool"] == "dreamina_generate" ? std::string("海")
                                                  : req["args"]["image_path"].get<std::string>();
    by_arg[arg] = req["id"];
  }
  auto answer = [&](const std::string& id, const std::string& body) {
    test::write_file(f.rpc / (id + ".resp.tmp"), body);
    fs::rename(f.rpc / (id + ".resp.tmp"), f.rpc / (id + ".resp.json"));
  };
  answer(by_arg["/y.png"], "null");
  answer(by_arg["/x.png"], R"({"ok":false})");
  answer(by_arg["海"], R"({"ok":true,"result":{"assetIds":["a1"]}})");
  std::map<int, json> replies;
  for (int i = 0; i < 3; ++i) {
    auto r = b.next();
    replies[r["id"].get<int>()] = text_of(r);
  }
  EXPECT_EQ(replies[7], "{\n  \"assetIds\": [\n    \"a1\"\n  ]\n}");
  EXPECT_EQ(replies[8], "调用失败：Quorvelle 返回失败");
  EXPECT_EQ(replies[9], "调用失败：响应解析失败");
  EXPECT_TRUE(files_in(f.rpc, ".resp.json").empty()) << "responses are consumed";
}

// The bridge's inbox as the board takes it up: name order, each file removed once delivered, a
// file still being written left for the next round, a refused delivery ending the round.
TEST(AgentZInbox, DeliversInNameOrderAndRemoves) {
  test::ScratchDir dir;
  auto inbox = dir / "inbox";
  test::write_file(inbox / "1734300000002-a.json", R"({"text":"二"})");
  test::write_file(inbox / "1734300000001-ff.json", R"({"text":" 一\n"})");
  test::write_file(inbox / "1734300000003-b.json", R"({"text":"三)");  // still being written
  test::write_file(inbox / "1734300000004-c.json", R"({"text":"四"})");
  test::write_file(inbox / "notes.txt", "x");
  std::vector<std::string> got;
  EXPECT_EQ(az::drain_agent_z_inbox(inbox,
                                    [&](const std::string& t) {
                                      got.push_back(t);
                                      return got.size() < 3;
                                    }),
            2u);
  EXPECT_EQ(got, (std::vector<std::string>{" 一\n", "二", "四"}));
  EXPECT_FALSE(fs::exists(inbox / "1734300000001-ff.json"));
  EXPECT_TRUE(fs::exists(inbox / "1734300000004-c.json")) << "a refused delivery stays";
  test::write_file(inbox / "1734300000003-b.json", R"({"text":"三"})");
  got.clear();
  az::drain_agent_z_inbox(inbox, [&](const std::string& t) {
    got.push_back(t);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"三", "四"}));
  EXPECT_EQ(az::drain_agent_z_inbox(dir / "missing", [](const std::string&) { return true; }), 0u);
}

class AgentZSend : public ::testing::Test {
 protected:
  AgentZSend() : runtime_(2, 2), dispatcher_(runtime_, app_) {
    EXPECT_TRUE(register_all_commands(dispatcher_, app_.deps).has_value());
    app_.deps->db = lib_.shared();
    pz::TerminalOptions o;
    o.show = [this](const std::vector<std::string>& command) -> Result<void> {
      std::lock_guard lock(mu_);
      shown_.push_back(command);
      return {};
    };
    o.sleep = [](std::chrono::milliseconds) {};
    app_.deps->agent_terminals = std::make_shared<pz::AgentTerminals>(o);
    fs::create_directories(scratch_ / "tmux");
  }
  ~AgentZSend() override {
    platform::ProcessOptions o;
    o.program = "tmux";
    o.args = {"-L", "quorvelle", "kill-server"};
    (void)platform::run_process(o);
    runtime_.shutdown();
  }
  test::CallResult call(const std::string& name, json args) {
    return test::call(dispatcher_, name, std::move(args));
  }
  // Lines the fake CLI has read, once there are `n` of them.
  std::vector<std::string> typed(std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 3000; ++i) {
      lines.clear();
      std::ifstream f(scratch_ / "typed.log");
      for (std::string l; std::getline(f, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }
  json record() {
    for (int i = 0; i < 3000 && !fs::exists(scratch_ / "record.json"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return json::parse(test::read_file(scratch_ / "record.json"));
  }
  std::string pane() {
    platform::ProcessOptions o;
    o.program = "tmux";
    o.args = {"-L", "quorvelle", "capture-pane", "-p", "-t", "=quorvelle-agent-z:"};
    o.stdout_mode = platform::Stdio::Pipe;
    auto r = platform::run_process(o);
    return r ? r->out : std::string();
  }

  test::ScratchDir scratch_;
  fs::path cli_ = scratch_ / "bin dir/claude";
  test::ScopedEnv tmux_dir_{"TMUX_TMPDIR", (scratch_ / "tmux").c_str()};
  test::ScopedEnv cwd_{"QUORVELLE_AGENT_Z_CWD", (scratch_ / "ws").c_str()};
  test::ScopedEnv cli_env_{"QUORVELLE_AGENT_Z_CLI", cli_.c_str()};
  test::ScopedEnv record_{"FAKE_CLAUDE_RECORD", (scratch_ / "record.json").c_str()};
  test::ScopedEnv log_{"FAKE_CLAUDE_LOG", (scratch_ / "typed.log").c_str()};
  test::TestLibrary lib_;
  Runtime runtime_;
  test::TestApp app_;
  lib::Dispatcher dispatcher_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> shown_;
};

TEST_F(AgentZSend, HealthRunsTheVersionCheck) {
  auto missing = call("agent_z_health", json::object());
  EXPECT_EQ(missing.value(), "QUORVELLE_AGENT_Z_CLI 指向的文件不存在：" + cli_.string());
  fs::create_directories(cli_.parent_path());
  fs::copy_file(std::string(QV_SOURCE_DIR) + "/tests/fakes/claude/claude", cli_);
  auto ok = call("agent_z_health", json::object());
  ASSERT_TRUE(ok.ok) << ok.text;
  EXPECT_EQ(ok.text, R"({"ok":true,"needs_login":false})");
  test::ScopedEnv fails("FAKE_CLAUDE_VERSION_EXIT", "3");
  EXPECT_EQ(
      call("agent_z_health", json::object()).value(),
      "未找到可用的 Claude Code CLI（claude）；可设置环境变量 QUORVELLE_AGENT_Z_CLI 指向其路径");
}

// The version check of a CLI that hangs keeps no other call waiting: it is answered once the
// CLI ends, while calls that came after it are answered at once.
TEST_F(AgentZSend, HealthOfAHangingCliHoldsNoOtherCall) {
  fs::create_directories(cli_.parent_path());
  fs::copy_file(std::string(QV_SOURCE_DIR) + "/tests/fakes/claude/claude", cli_);
  const fs::path pid_file = scratch_ / "version.pid";
  test::ScopedEnv hang("FAKE_CLAUDE_HANG", "1");
  test::ScopedEnv pid_env("FAKE_CLAUDE_VERSION_PID", pid_file.c_str());
  auto health = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto answered = health->get_future();
  ASSERT_TRUE(dispatcher_.dispatch_command(
      {"agent_z_health", json::object(), "main", lib::Reply([health](bool ok, std::string text) {
         health->set_value({ok, text});
       })}));
  // This thread delivers the calls: the next ones are answered while the CLI still runs.
  auto limits = call("generation_engine_limits", json::object());
  EXPECT_TRUE(limits.ok) << limits.text;
  EXPECT_TRUE(call("ping", json{{"name", "x"}}).ok);
  for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pid_file));
  EXPECT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The check gets its answer once the CLI is gone.
  ASSERT_EQ(::kill(std::stoi(test::read_file(pid_file)), SIGKILL), 0);
  ASSERT_EQ(answered.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  const auto [ok, text] = answered.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(
      json::parse(text),
      "未找到可用的 Claude Code CLI（claude）；可设置环境变量 QUORVELLE_AGENT_Z_CLI 指向其路径");
}

TEST_F(AgentZSend, StartsOnceTypesIntoTheLivePaneAndRestartsAfterTheCliEnds) {
  fs::create_directories(cli_.parent_path());
  fs::copy_file(std::string(QV_SOURCE_DIR) + "/tests/fakes/claude/claude", cli_);
  auto first = call(
      "agent_z_send",
      {{"text", " 画一只猫\n\n 要水彩 "}, {"images", {"/lib/a.png"}}, {"imageNames", {"参考"}}});
  ASSERT_TRUE(first.ok) << first.text;
  auto rec = record();
  EXPECT_EQ(fs::path(rec["cwd"].get<std::string>()), fs::canonical(scratch_ / "ws"));
  EXPECT_EQ(rec["argv"][0], "--mcp-config");
  EXPECT_EQ(rec["argv"][2], "--allowedTools");
  EXPECT_EQ(rec["argv"][3], std::string(pz::kAllowedTools));
  EXPECT_TRUE(fs::exists(scratch_ / "ws/AGENTS.md"));
  // The lone Enter after the start, then the message as one line.
  const std::string line = "画一只猫 要水彩\u3000参考图1（参考）：/lib/a.png";
  EXPECT_EQ(typed(2), (std::vector<std::string>{"", line}));
  EXPECT_NE(pane().find(line), std::string::npos) << pane();
  const auto pid = app_.deps->agent_terminals->stored_pid("z");
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, rec["pid"].get<pid_t>());

  // A second send types into the same pane: no new window, no lone Enter.
  ASSERT_TRUE(
      call("agent_z_send", {{"text", "再亮一点; $(rm -rf x)"}, {"images", json::array()}}).ok);
  EXPECT_EQ(typed(3).back(), "再亮一点; $(rm -rf x)");
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0], (std::vector<std::string>{"tmux", "-L", "quorvelle", "attach-session", "-t",
                                                 "=quorvelle-agent-z"}));

  // The CLI ends: the next send starts a new one rather than typing into what is left.
  ASSERT_TRUE(call("agent_z_send", {{"text", "/exit"}, {"images", json::array()}}).ok);
  for (int i = 0; i < 3000 && ::kill(*pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::remove(scratch_ / "record.json");
  ASSERT_TRUE(call("agent_z_send", {{"text", "新的"}, {"images", json::array()}}).ok);
  EXPECT_NE(record()["pid"].get<pid_t>(), *pid);
  EXPECT_EQ(shown_.size(), 2u);
  EXPECT_EQ(typed(6).back(), "新的");
}

TEST_F(AgentZSend, RefusalsBeforeAnyTerminal) {
  fs::create_directories(cli_.parent_path());
  fs::copy_file(std::string(QV_SOURCE_DIR) + "/tests/fakes/claude/claude", cli_);
  std::vector<std::string> eleven(11, "/a.png");
  struct Case {
    json args;
    std::string text;
  } cases[] = {
      {{{"text", "  "}, {"images", json::array()}}, "消息须为 1–12000 个字符"},
      {{{"text", "hi"}, {"images", eleven}}, "Agent 最多附带 10 张参考图"},
      {{{"text", "hi"}, {"images", json::array()}, {"visualProfileId", "none"}}, "视觉设定不存在"},
  };
  for (const auto& c : cases) {
    auto r = call("agent_z_send", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value(), c.text) << c.args;
  }
  EXPECT_FALSE(fs::exists(scratch_ / "ws"));
  EXPECT_TRUE(shown_.empty());
}

}  // namespace
}  // namespace qv::commands
