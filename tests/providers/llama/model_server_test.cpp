/*
 * Starts the local model server from a fake llama-server executable and checks the returned
 * handle, the files left on disk and which processes survive. The fixture copies the fake into two
 * runtime folders of a scratch directory and names a record file in the environment. A start runs
 * as a coroutine on the fixture's runtime while the test thread blocks on, or polls beside, a
 * future. The child writes what it was given to the record, and the tests compare that with the
 * handle. Variables that steer the fake must be set before the start. The closing tests cover the
 * default timings and the wait for a child process.
 */
#include "providers/llama/model_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>

#include "common/build_paths.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "net/http_request.h"
#include "support/runtime.h"

namespace qv::providers::llama {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake's record: its pid, its arguments and the key it found in its environment.
struct Recorded {
  pid_t pid = 0;
  std::vector<std::string> args;
  std::string key;
  std::string cwd;
};

// Repeated "arg " lines add up in order, while for the other kinds the last line wins. A missing
// file gives an empty record with pid 0, which alive() reports as not running.
Recorded read_record(const fs::path& file) {
  Recorded r;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // Each prefix is four characters long with its space, so "pid 123" leaves "123" for stoi.
    if (line.starts_with("pid ")) r.pid = std::stoi(line.substr(4));
    if (line.starts_with("arg ")) r.args.push_back(line.substr(4));
    if (line.starts_with("key ")) r.key = line.substr(4);
    if (line.starts_with("cwd ")) r.cwd = line.substr(4);
  }
  return r;
}

using Started = std::expected<LocalModelServer, std::string>;

// A start in a default-constructible box, for use_future.
boost::asio::awaitable<std::optional<Started>> boxed_start(ServerLayout layout,
                                                           std::optional<CudaDevice> device,
                                                           const std::atomic<bool>& stop,
                                                           ServerTimings timings) {
  // The layout and device are parameters taken by value, so the coroutine frame owns them. The
  // stop flag is only a reference and must outlive the start.
  co_return co_await start_local_model_server(std::move(layout), std::move(device), stop, timings);
}

// Signal 0 delivers nothing and only tests whether the process can be signalled. The guard matters
// because kill() takes pid 0 as the caller's own process group. An ended child that nobody has
// waited for still counts as existing, so a false result for a child also means that it was
// reaped.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Linux separates the arguments in this file with NUL bytes, so it is read whole as binary and can
// still be searched with find(). A process that is gone gives an empty string.
std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ModelServerTest : public ::testing::Test {
 protected:
  Runtime runtime_{2, 2};
  test::ScratchDir dir_;
  std::atomic<bool> stop_{false};
  // Has to stay below dir_, because members are initialized in declaration order and the path is
  // built from it.
  test::ScopedEnv record_{"QV_FAKE_LLAMA_RECORD", (dir_ / "record").c_str()};

  ModelServerTest() {
    // Both folders get the same program, so only the arguments, the working folder and the log
    // name tell which build was started.
    for (const char* folder : {"runtime", "runtime-cuda"}) {
      fs::create_directories(dir_ / "models" / folder);
      fs::copy_file(QV_FAKE_LLAMA_SERVER_BIN, dir_ / "models" / folder / "llama-server");
    }
    test::write_file(dir_ / "models/model.gguf", "m");
    test::write_file(dir_ / "models/mmproj.gguf", "p");
  }

  ServerLayout layout() {
    return {.model_dir = dir_ / "models",
            .cpu_folder = "runtime",
            .cpu_executable = "llama-server",
            .cuda_folder = "runtime-cuda",
            .cuda_executable = "llama-server"};
  }

  // A server that never gets healthy fails after 400 ms instead of the default two minutes. Fields
  // not named here keep their defaults.
  static ServerTimings quick() {
    return {.stop_poll = 20ms, .ready_poll = 20ms, .ready_limit = 400ms};
  }

  std::expected<LocalModelServer, std::string> start(std::optional<CudaDevice> device,
                                                     ServerTimings timings = quick()) {
    // get() blocks the test thread while the runtime's own threads run the coroutine. The star
    // opens the optional, which boxed_start fills on success and on failure alike.
    return *boost::asio::co_spawn(runtime_.executor(),
                                  boxed_start(layout(), device, stop_, timings),
                                  boost::asio::use_future)
                .get();
  }

  net::HttpResult send(net::HttpRequest r) {
    return boost::asio::co_spawn(runtime_.executor(), net::send_http_request(std::move(r)),
                                 boost::asio::use_future)
        .get();
  }
};

// Takes a CPU start through its whole life: environment, arguments, key, log, a request to the
// running server, and the end of the process with its handle.
TEST_F(ModelServerTest, CpuStartWaitsForHealthAndHandsTheKeyOutOfSight) {
  test::ScopedEnv unhealthy("QV_FAKE_LLAMA_UNHEALTHY", "3");
  // The handle's client goes direct, whatever the proxy variables say.
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:1");
  test::ScopedEnv all_proxy("all_proxy", "http://127.0.0.1:1");
  test::write_file(dir_ / "models/runtime.log", "old log");
  auto server = start(std::nullopt);
  ASSERT_TRUE(server.has_value()) << server.error();
  const Recorded rec = read_record(dir_ / "record");
  // The cut drops a fixed number of characters without looking at them. The comparison that
  // follows proves that they were the expected loopback prefix.
  const std::string port = server->base_url.substr(std::string("http://127.0.0.1:").size());
  EXPECT_EQ(server->base_url, "http://127.0.0.1:" + port);
  // The expected list comes from the same function that production code uses, so this shows that
  // the arguments arrive unchanged and carry the port of the returned address. The check of the
  // first argument pins one literal value as well.
  EXPECT_EQ(rec.args, server_arguments(dir_ / "models", std::nullopt,
                                       static_cast<std::uint16_t>(std::stoi(port))));
  EXPECT_EQ(rec.args.front(), "--n-gpu-layers");
  EXPECT_EQ(rec.key, server->api_key);
  // An assertion, since the next line indexes into the string. A version 4 UUID has 36 characters
  // in groups of 8-4-4-4-12, and its version digit follows 8 + 1 + 4 + 1 = 14 characters, at index
  // 14.
  ASSERT_EQ(server->api_key.size(), 36u);
  EXPECT_EQ(server->api_key[14], '4');
  for (char c : server->api_key) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(server->acceleration, "CPU");
  // It runs in its own folder, beside whatever the release put next to it.
  EXPECT_EQ(fs::path(rec.cwd), fs::canonical(dir_ / "models/runtime"));
  // The key is on no command line, the server's included.
  const std::string cmdline = cmdline_of(rec.pid);
  // Proves that the command line was really read. With an empty string, both searches for the key
  // below would pass without showing anything.
  EXPECT_NE(cmdline.find("--no-mmproj-offload"), std::string::npos);
  EXPECT_EQ(cmdline.find(server->api_key), std::string::npos);
  EXPECT_EQ(cmdline.find("--api-key"), std::string::npos);
  // The log was truncated and took the server's error output.
  EXPECT_EQ(test::read_file(dir_ / "models/runtime.log"), "fake llama-server starting\n");

  auto answer = send(server->request("GET", "/v1/models"));
  ASSERT_TRUE(answer.has_value()) << answer.error().detail;
  EXPECT_EQ(answer->status, 200);

  // Copied out first, because the assignment below destroys the handle that owns the process.
  const pid_t pid = server->process.pid();
  EXPECT_TRUE(alive(pid));
  // Storing an error destroys the held server. Its process must be killed and reaped before the
  // assignment returns, since the next line checks without waiting.
  server = std::unexpected(std::string("dropped"));
  EXPECT_FALSE(alive(pid));
}

TEST_F(ModelServerTest, DeviceStartUsesTheCudaBuild) {
  auto server = start(CudaDevice{"CUDA1", "RTX 4090"});
  ASSERT_TRUE(server.has_value()) << server.error();
  const Recorded rec = read_record(dir_ / "record");
  // Only the nine leading arguments, which select the device, are compared here. The record must
  // hold at least nine for this range to be valid.
  const std::vector<std::string> head(rec.args.begin(), rec.args.begin() + 9);
  EXPECT_EQ(head,
            (std::vector<std::string>{"--device", "CUDA1", "--split-mode", "none", "--n-gpu-layers",
                                      "99", "--mmproj-offload", "--mmproj-device", "CUDA1"}));
  EXPECT_EQ(server->acceleration, "GPU · RTX 4090（CUDA）");
  // The log is named after the runtime folder, so the pair of checks shows which build ran. They
  // must come before the second start below, which uses the CPU folder and its log.
  EXPECT_TRUE(fs::exists(dir_ / "models/runtime-cuda.log"));
  EXPECT_FALSE(fs::exists(dir_ / "models/runtime.log"));
  EXPECT_EQ(cmdline_of(rec.pid).find(server->api_key), std::string::npos);

  // A second start: another port and another key.
  auto again = start(std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The first handle is still in scope, so both servers run at once and cannot share a port.
  EXPECT_NE(again->base_url, server->base_url);
  EXPECT_NE(again->api_key, server->api_key);
}

TEST_F(ModelServerTest, FailedStartsLeaveNoProcess) {
  // A program that a signal ends, for the exit-status text.
  test::write_file(dir_ / "models/runtime-cuda/llama-server",
                   "#!/bin/sh\necho \"pid $$\" > \"$QV_FAKE_LLAMA_RECORD\"\nkill -9 $$\n");
  // The script must be executable to be started as a program. It writes its own pid to the record,
  // as the fake would, before it kills itself.
  fs::permissions(dir_ / "models/runtime-cuda/llama-server", fs::perms::owner_all);
  struct Case {
    std::string what;
    // A null pointer leaves the variable unset for that case, here and in the next field.
    const char* unhealthy;
    const char* exit_code;
    std::optional<CudaDevice> device;
    bool stop_first;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exits", nullptr, "3", std::nullopt, false,
       "本地模型进程退出（exit code: 3），请重新安装或检查可用内存"},
      {"killed by a signal", nullptr, nullptr, CudaDevice{"CUDA0", "x"}, false,
       "本地模型进程退出（signal: 9），请重新安装或检查可用内存"},
      {"never healthy", "never", nullptr, std::nullopt, false, "本地模型加载超时"},
      {"stopped", "never", nullptr, std::nullopt, true, "已停止分类"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An old record would end the wait below at once and hand the last check the pid of an earlier
    // process.
    fs::remove(dir_ / "record");
    // Declared outside the conditions so that the variables stay set for the whole pass and are
    // put back before the next one.
    std::optional<test::ScopedEnv> unhealthy, exit_code;
    if (c.unhealthy) unhealthy.emplace("QV_FAKE_LLAMA_UNHEALTHY", c.unhealthy);
    if (c.exit_code) exit_code.emplace("QV_FAKE_LLAMA_EXIT", c.exit_code);
    stop_ = false;
    // Only a server that never gets healthy meets the readiness limit; a start ends with the
    // stand-in's exit or the stop, however slow the machine starts it.
    auto timings = quick();
    if (c.unhealthy == nullptr || c.stop_first) timings.ready_limit = 60s;
    // Launched without start(), which would block: in the stop case the flag has to be raised
    // while the start is still running.
    auto f =
        boost::asio::co_spawn(runtime_.executor(), boxed_start(layout(), c.device, stop_, timings),
                              boost::asio::use_future);
    if (c.stop_first) {
      // The record appears once the program runs, so the stop meets a live server and not a start
      // that has yet to spawn one. After 20 s the loop gives up and raises the flag anyway, which
      // keeps the test from hanging.
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (!fs::exists(dir_ / "record") && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(5ms);
      }
      stop_ = true;
    }
    auto r = *f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // Checked without a wait: the process has to be gone by the time the error is delivered.
    EXPECT_FALSE(alive(read_record(dir_ / "record").pid));
  }

  // With no executable to spawn, the start fails earlier than in the cases above. Only the prefix
  // of the message is fixed here.
  fs::remove(dir_ / "models/runtime/llama-server");
  auto missing = start(std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("本地模型启动失败：")) << missing.error();
}

// Pins the defaults, of which quick() replaces the first three for the tests above.
TEST(ServerTimings, RealValues) {
  const ServerTimings t;
  EXPECT_EQ(t.stop_poll, 100ms);
  EXPECT_EQ(t.ready_poll, 250ms);
  EXPECT_EQ(t.ready_limit, 120s);
  EXPECT_EQ(t.health_timeout, 2s);
  EXPECT_EQ(t.connect_timeout, 2s);
  EXPECT_EQ(t.request_timeout, 300s);
}

TEST(WaitChildOrStop, ExitLimitAndStop) {
  Runtime runtime{2, 2};
  test::ScratchDir dir;
  struct Case {
    std::string what;
    std::string script;
    bool stop;
    ChildWait::End end;
  };
  // With exec, sleep takes over the shell's process, so the pid written by $$ belongs to the
  // sleeping program itself and ending that pid leaves no orphan.
  const std::vector<Case> cases = {
      {"exits", "echo CUDA0: RTX; exit 0", false, ChildWait::End::kExited},
      {"runs past the limit", "echo $$ > pid; exec sleep 1000", false, ChildWait::End::kTimedOut},
      {"stopped", "echo $$ > pid; exec sleep 1000", true, ChildWait::End::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir / "pid");
    // In the stop case the flag is already up when the wait begins.
    std::atomic<bool> stop{c.stop};
    platform::ProcessOptions o{.program = "/bin/sh", .args = {"-c", c.script}};
    // The scripts write to the relative name "pid", which this places in the scratch directory.
    o.cwd = dir.path();
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::ChildProcess::spawn(o);
    ASSERT_TRUE(child.has_value());
    // Only the timeout case gets a short limit. The others have a minute, so a slow machine does
    // not turn an exit or a stop into a timeout.
    const auto limit = c.end == ChildWait::End::kTimedOut ? 300ms : 60s;
    auto w = boost::asio::co_spawn(runtime.executor(),
                                   wait_child_or_stop(*child, limit, stop, {.stop_poll = 20ms}),
                                   boost::asio::use_future)
                 .get();
    EXPECT_EQ(w.end, c.end);
    if (c.end == ChildWait::End::kExited) {
      EXPECT_EQ(w.output.out, "CUDA0: RTX\n");
      EXPECT_TRUE(w.output.status.success());
    } else if (fs::exists(dir / "pid")) {
      // A stop may come between the shell creating the file and writing its pid into it.
      const std::string pid = test::read_file(dir / "pid");
      // stoi throws on empty text, so a file without a pid yet is passed over.
      if (!pid.empty()) EXPECT_FALSE(alive(std::stoi(pid)));
    }
    // Holds for each of the three ends: when the wait returns, the child is over, whether it
    // exited by itself or was ended.
    EXPECT_TRUE(child->finished());
  }
}

}  // namespace
}  // namespace qv::providers::llama
