// No process a CLI run started outlives the program, however the program or the launcher ends:
// the fake Codex CLI runs through the real launcher under a stand-in program (qv-cli-host, or
// this test as the program), starts a background child and a child in a session of its own,
// and waits; then the case's kill, and a wait until every one of them is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/build_paths.h"
#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "platform/cli_runs.h"
#include "platform/process.h"

namespace qv::cli_lifetime {
namespace {

namespace fs = std::filesystem;

// One fake Codex run, its launcher installed in a data folder of its own.
struct FakeRun {
  test::ScratchDir dir;
  fs::path launcher = test::install_cli_launcher(dir / "app-data");
  fs::path runs = launcher.parent_path() / "runs";

  platform::ProcessOptions command(const fs::path& program, std::vector<std::string> args) {
    platform::ProcessOptions o;
    o.program = program;
    o.args = std::move(args);
    const std::string codex = std::string(QV_SOURCE_DIR) + "/tests/fakes/codex/codex";
    for (auto a : {"--plain", codex.c_str(), "exec", "--skip-git-repo-check", "--json"}) {
      o.args.push_back(a);
    }
    o.stdout_mode = platform::Stdio::Pipe;
    o.env = {{"FAKE_CODEX_GATE", (dir / "gate").string()},
             {"FAKE_CODEX_STARTED", (dir / "started").string()},
             {"FAKE_CODEX_GRANDCHILD", (dir / "background").string()},
             {"FAKE_CODEX_SETSID_CHILD", (dir / "own-session").string()}};
    return o;
  }

  int pid_in(const char* name) {
    std::ifstream in(dir / name);
    int pid = 0;
    in >> pid;
    return pid;
  }

  // The tool and its two children, once the tool has started both.
  std::vector<int> tool_and_children() {
    EXPECT_TRUE(test::eventually([&] {
      return fs::exists(dir / "background") && fs::exists(dir / "own-session");
    })) << "the fake never started its children";
    return {pid_in("started"), pid_in("background"), pid_in("own-session")};
  }

  // True once the launcher's record of the run lists every one of `pids`.
  bool recorded(const std::vector<int>& pids) {
    std::string all;
    std::error_code ec;
    for (fs::directory_iterator it(runs, ec), end; !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path());
      all += std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
    }
    for (int pid : pids) {
      if (("\n" + all).find("\n" + std::to_string(pid) + " ") == std::string::npos) return false;
    }
    return true;
  }
};

bool all_gone(const std::vector<int>& pids) {
  for (int pid : pids) {
    if (test::process_alive(pid)) return false;
  }
  return true;
}

// The case's kill, with the program (`host`) and its launcher running the fake.
struct Case {
  const char* name;
  std::function<void(platform::ChildProcess& host, int launcher)> kill;
  // Whether the host then exits 0, as after its own SIGTERM handling.
  bool host_exits_cleanly;
};

TEST(CliLifetime, NoDescendantOutlivesTheProgram) {
  const Case cases[] = {
      {"SIGTERM to the program",
       [](platform::ChildProcess& host, int) { ::kill(host.pid(), SIGTERM); }, true},
      {"SIGKILL of the program",
       [](platform::ChildProcess& host, int) { ::kill(host.pid(), SIGKILL); }, false},
      {"SIGKILL of the launcher alone",
       [](platform::ChildProcess&, int launcher) { ::kill(launcher, SIGKILL); }, true},
      // What the program's own cancel does; a child in a session of its own is out of the group.
      {"SIGKILL of the launcher's group",
       [](platform::ChildProcess&, int launcher) { ::kill(-launcher, SIGKILL); }, true},
  };
  for (const auto& c : cases) {
    FakeRun run;
    auto host = platform::ChildProcess::spawn(run.command(QV_CLI_HOST_BIN, {run.launcher}));
    ASSERT_TRUE(host.has_value()) << c.name;
    const int launcher = test::read_pids(host->stdout_fd(), 1).at(0);
    auto pids = run.tool_and_children();
    // The record follows the run a moment later; the kills that leave the program running rely
    // on it for the child in its own session.
    ASSERT_TRUE(test::eventually([&] { return run.recorded(pids); })) << c.name;
    pids.push_back(launcher);
    c.kill(*host, launcher);
    auto status = host->wait();
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(status->success(), c.host_exits_cleanly) << c.name;
    EXPECT_TRUE(test::eventually([&] { return all_gone(pids); })) << c.name;
    // A launcher that ended its run removed the record; a killed one's was removed for it.
    EXPECT_TRUE(test::eventually([&] { return fs::is_empty(run.runs); })) << c.name;
  }
}

// The program and its launcher killed together (the program stopped first, so that it cannot
// react): what the run left is ended by the next start, from the record.
TEST(CliLifetime, TheNextStartEndsWhatAKilledProgramLeft) {
  FakeRun run;
  auto host = platform::ChildProcess::spawn(run.command(QV_CLI_HOST_BIN, {run.launcher}));
  ASSERT_TRUE(host.has_value());
  const int launcher = test::read_pids(host->stdout_fd(), 1).at(0);
  const auto pids = run.tool_and_children();
  ASSERT_TRUE(test::eventually([&] { return run.recorded(pids); }));
  ::kill(host->pid(), SIGSTOP);
  // Only a stopped program cannot end what its launcher leaves.
  ASSERT_TRUE(test::eventually([&] { return test::process_stopped(host->pid()); }));
  ::kill(launcher, SIGKILL);
  ::kill(host->pid(), SIGKILL);
  ASSERT_TRUE(host->wait().has_value());
  // The tool dies with its launcher; its children are left.
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pids[0]); }));
  EXPECT_TRUE(test::process_alive(pids[1]));
  EXPECT_TRUE(test::process_alive(pids[2]));

  auto ended = platform::end_abandoned_cli_runs(run.dir / "app-data" / "cli-runtime");
  ASSERT_TRUE(ended.has_value());
  EXPECT_GE(*ended, 2);
  EXPECT_TRUE(test::eventually([&] { return all_gone(pids); }));
  EXPECT_TRUE(fs::is_empty(run.runs));
}

// A record is acted on only when its launcher is gone, and a listed process only while its start
// time is still the recorded one: a process id reused since is never signalled.
TEST(CliLifetime, RecordsEndOnlyTheProcessesTheyName) {
  auto sleeper = [] {
    platform::ProcessOptions o;
    o.program = "sleep";
    o.args = {"600"};
    auto c = platform::ChildProcess::spawn(o);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  };
  // A process id no process has now: a reaped child's.
  const int gone = [] {
    platform::ProcessOptions o;
    o.program = "true";
    auto c = platform::ChildProcess::spawn(o);
    const int pid = c->pid();
    (void)c->wait();
    return pid;
  }();
  const auto own_start = *platform::process_start_time(::getpid());
  struct RecordCase {
    const char* name;
    bool launcher_running;
    bool same_start;
    bool ended;
  } cases[] = {
      {"launcher gone, same process", false, true, true},
      {"launcher gone, pid reused", false, false, false},
      {"launcher running", true, true, false},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    auto listed = sleeper();
    const auto start = *platform::process_start_time(listed.pid());
    std::ostringstream record;
    record << (c.launcher_running ? ::getpid() : gone) << " "
           << (c.launcher_running ? own_start : 1) << "\n"
           << listed.pid() << " " << (c.same_start ? start : start + 1) << "\n";
    fs::create_directories(dir / "runs");
    test::write_file(dir / "runs" / "1-1", record.str());
    auto ended = platform::end_abandoned_runs_in(dir / "runs");
    ASSERT_TRUE(ended.has_value()) << c.name;
    EXPECT_EQ(*ended, c.ended ? 1 : 0) << c.name;
    if (c.ended) {
      auto status = listed.wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->signal, SIGKILL) << c.name;
    } else {
      EXPECT_FALSE(*listed.try_wait()) << c.name;
    }
    // Only a running launcher's record stays.
    EXPECT_EQ(fs::exists(dir / "runs" / "1-1"), c.launcher_running) << c.name;
  }
  EXPECT_EQ(*platform::end_abandoned_runs_in("/nonexistent/runs"), 0);
}

}  // namespace
}  // namespace qv::cli_lifetime
