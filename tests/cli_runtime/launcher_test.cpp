// The CLI launcher and its isolation library, run as the program runs them: as a child in a new
// process group, with the tool's standard streams piped to the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "common/build_paths.h"
#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "common/scratch_dir.h"
#include "platform/process.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr char kCredentialsText[] =
    "Quorvelle: private CLI credentials unavailable; shared login was not used.\n";
constexpr char kTestKey[] = "Software\\Quorvelle\\CliAuthTests\\run";

platform::ProcessOptions launcher_command(std::vector<std::string> args, Env env = {}) {
  platform::ProcessOptions o;
  o.program = test::built_cli_launcher();
  o.args = std::move(args);
  o.env = std::move(env);
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  o.stderr_mode = platform::Stdio::Pipe;
  return o;
}

platform::RunOutput run_launcher(std::vector<std::string> args, Env env = {},
                                 std::string_view input = {}) {
  auto r = platform::run_process(launcher_command(std::move(args), std::move(env)),
                                 {.timeout = std::chrono::seconds(120)}, input);
  EXPECT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  return r.value_or(platform::RunOutput{});
}

// A tool made of a shell script; its own arguments follow.
std::vector<std::string> sh_tool(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> v{"/bin/sh", "-c", script, "tool"};
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::vector<std::string> plain(std::vector<std::string> tool) {
  tool.insert(tool.begin(), "--plain");
  return tool;
}

std::vector<int> pids_in(const std::string& text) {
  std::vector<int> pids;
  std::istringstream in(text);
  for (int pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// The isolated mode's environment: an accepted key and the three folders under `dir`.
Env isolated_env(const fs::path& dir, std::optional<std::string> key = kTestKey) {
  return {{"QUORVELLE_DREAMINA_REGISTRY", std::move(key)},
          {"HOME", (dir / "home").string()},
          {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
          {"XDG_DATA_HOME", (dir / "home/.local/share").string()}};
}

TEST(Launcher, ExitCodesAndTexts) {
  test::ScratchDir dir;
  test::write_file(dir / "text", "just words\n");
  test::write_file(dir / "marked-text", "just words\n");
  fs::permissions(dir / "text", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "marked-text", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"no arguments", {}, 125, ""},
      {"--plain alone", {"--plain"}, 125, ""},
      {"missing tool",
       {"--plain", "/no/such/tool"},
       125,
       "Quorvelle: cannot start isolated CLI (2)\n"},
      {"tool not executable",
       {"--plain", (dir / "text").string()},
       125,
       "Quorvelle: cannot start isolated CLI (13)\n"},
      {"executable text is not run by a shell",
       {"--plain", (dir / "marked-text").string()},
       125,
       "Quorvelle: cannot start isolated CLI (8)\n"},
      {"tool's own code", plain(sh_tool("exit 3")), 3, ""},
      {"tool's 125 looks like ours", plain(sh_tool("exit 125")), 125, ""},
      {"tool ended by a signal", plain(sh_tool("kill -TERM $$")), 128 + SIGTERM, ""},
      {"tool's stderr passes through", plain(sh_tool("echo oops >&2; exit 1")), 1, "oops\n"},
      {"name found on PATH", {"--plain", "false"}, 1, ""},
  };
  for (const auto& c : cases) {
    const auto out = run_launcher(c.args);
    EXPECT_EQ(out.status.code, c.code) << c.name;
    EXPECT_EQ(out.status.signal, 0) << c.name;
    EXPECT_EQ(out.err, c.err) << c.name;
    EXPECT_EQ(out.out, "") << c.name;
  }
}

// Only an exact first "--plain" selects plain mode; anything else is the tool, in isolated mode.
TEST(Launcher, PlainOnlyAsTheExactFirstArgument) {
  test::ScratchDir dir;
  EXPECT_EQ(run_launcher(plain({"/bin/echo", "--plain", "x"})).out, "--plain x\n");
  const auto upper = run_launcher({"--PLAIN", "/bin/echo"}, isolated_env(dir.path()));
  EXPECT_EQ(upper.status.code, 125);
  EXPECT_EQ(upper.err, "Quorvelle: cannot start isolated CLI (2)\n");
  const auto refused = run_launcher({"--Plain", "/bin/echo"}, {});
  EXPECT_EQ(refused.err, kCredentialsText);
}

// Arguments reach the tool byte for byte: nothing is quoted, split or expanded on the way.
TEST(Launcher, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args{
      "a b", "say \"hi\"",     "ends\\",       "two\\\\\"q",         "back\\slash",
      "",    "tab\tnew\nline", "$HOME `id` *", "\xff\xfe not utf-8", "--plain",
      "-e",  "C:\\x y\\\\"};
  for (const bool isolated : {false, true}) {
    test::ScratchDir dir;
    auto tool = sh_tool("printf '%s\\0' \"$@\"", args);
    const auto out =
        isolated ? run_launcher(tool, isolated_env(dir.path())) : run_launcher(plain(tool));
    std::string expected;
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(out.out, expected) << "isolated " << isolated;
    EXPECT_EQ(out.status.code, 0);
  }
}

// Seen from the kernel, only the launcher and the tool are executed, the tool with exactly its
// argument vector: no shell in between, in either mode.
TEST(Launcher, ExecutesTheToolDirectly) {
  if (!platform::find_in_path("strace")) GTEST_SKIP() << "strace is not installed";
  for (const bool isolated : {false, true}) {
    test::ScratchDir dir;
    platform::ProcessOptions o;
    o.program = "strace";
    o.args = {"-f",
              "-qq",
              "-e",
              "trace=execve",
              "-o",
              (dir / "trace").string(),
              test::built_cli_launcher().string()};
    if (!isolated) o.args.push_back("--plain");
    o.args.insert(o.args.end(), {"/bin/echo", "a b", "$x;y", "`id`"});
    o.env = isolated_env(dir.path());
    auto r = platform::run_process(o, {.timeout = std::chrono::seconds(120)});
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->status.success()) << isolated;
    std::vector<std::string> executed;
    std::istringstream trace(test::read_file(dir / "trace"));
    for (std::string line; std::getline(trace, line);) {
      if (line.find("execve(") != std::string::npos && line.ends_with(" = 0")) {
        executed.push_back(line);
      }
    }
    ASSERT_EQ(executed.size(), 2u) << test::read_file(dir / "trace");
    EXPECT_NE(executed[0].find("execve(\"" + test::built_cli_launcher().string()),
              std::string::npos);
    EXPECT_NE(executed[1].find(R"(execve("/bin/echo", ["/bin/echo", "a b", "$x;y", "`id`"])"),
              std::string::npos)
        << executed[1];
  }
}

TEST(Launcher, StandardInputReachesTheTool) {
  std::string prompt(40 * 1024, 'p');  // within one pipe buffer: run_process writes it whole first
  prompt += "\n末尾\n";
  const auto out = run_launcher(plain({"/bin/cat"}), {}, prompt);
  EXPECT_EQ(out.out, prompt);
}

// The acceptance rule of the private credential location, through the launcher: a refused value
// ends the tool before it runs, with the credentials text.
TEST(Launcher, IsolationAcceptsOnlyThePrivateLocations) {
  const std::string prefix = "Software\\Quorvelle\\CliAuthTests\\";
  struct Case {
    const char* name;
    std::optional<std::string> key;
    bool accepted;
  } cases[] = {
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"the Dreamina key", "Software\\Quorvelle\\CliAuth\\Dreamina", true},
      {"lower case", "software\\quorvelle\\cliauth\\dreamina", false},
      {"trailing backslash", "Software\\Quorvelle\\CliAuth\\Dreamina\\", false},
      {"a child key", "Software\\Quorvelle\\CliAuth\\Dreamina\\x", false},
      {"test prefix without its backslash", prefix.substr(0, 31), false},
      {"test prefix alone", prefix, true},
      {"test prefix and a run", prefix + "run-42", true},
      {"255 characters", prefix + std::string(255 - 32, 'r'), true},
      {"256 characters", prefix + std::string(256 - 32, 'r'), false},
      {"300 characters", prefix + std::string(300 - 32, 'r'), false},
      {"the user's own key", "Software\\Dreamina", false},
  };
  for (const auto& c : cases) {
    test::ScratchDir dir;
    const fs::path ran = dir / "ran";
    const auto out =
        run_launcher(sh_tool("touch \"$1\"", {ran.string()}), isolated_env(dir.path(), c.key));
    EXPECT_EQ(out.status.code, c.accepted ? 0 : 125) << c.name;
    EXPECT_EQ(out.err, c.accepted ? "" : kCredentialsText) << c.name;
    EXPECT_EQ(fs::exists(ran), c.accepted) << c.name;
  }
}

// The tool's home, configuration and data folders must be real folders: created when missing,
// never links or files.
TEST(Launcher, IsolationFolders) {
  {
    test::ScratchDir dir;
    const auto out = run_launcher(sh_tool("true"), isolated_env(dir.path()));
    EXPECT_EQ(out.status.code, 0);
    for (const char* f : {"home", "home/.config", "home/.local/share"}) {
      EXPECT_TRUE(fs::is_directory(dir / f) && !fs::is_symlink(dir / f)) << f;
    }
  }
  struct Case {
    const char* name;
    const char* variable;
    std::function<std::optional<std::string>(const fs::path&)> value;
  } refused[] = {
      {"home is a link", "HOME",
       [](const fs::path& d) {
         fs::create_directories(d / "real");
         fs::create_directory_symlink(d / "real", d / "link");
         return (d / "link").string();
       }},
      {"data folder is a file", "XDG_DATA_HOME",
       [](const fs::path& d) {
         test::write_file(d / "file", "x");
         return (d / "file").string();
       }},
      {"config folder relative", "XDG_CONFIG_HOME", [](const fs::path&) { return "rel/config"; }},
      {"data folder unset", "XDG_DATA_HOME", [](const fs::path&) { return std::nullopt; }},
      {"home empty", "HOME", [](const fs::path&) { return ""; }},
  };
  for (const auto& c : refused) {
    test::ScratchDir dir;
    Env env = isolated_env(dir.path());
    env[c.variable] = c.value(dir.path());
    const auto out = run_launcher(sh_tool("touch \"$1\"", {(dir / "ran").string()}), env);
    EXPECT_EQ(out.status.code, 125) << c.name;
    EXPECT_EQ(out.err, kCredentialsText) << c.name;
    EXPECT_FALSE(fs::exists(dir / "ran")) << c.name;
  }
}

TEST(Launcher, MissingLibraryRefusesTheTool) {
  test::ScratchDir dir;
  fs::copy_file(test::built_cli_launcher(), dir / "cli-launcher");
  auto command =
      launcher_command(sh_tool("touch \"$1\"", {(dir / "ran").string()}), isolated_env(dir.path()));
  command.program = dir / "cli-launcher";
  auto out = platform::run_process(command);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status.code, 125);
  EXPECT_EQ(out->err, kCredentialsText);
  EXPECT_FALSE(fs::exists(dir / "ran"));
  // The same copy runs plain tools.
  command.args = plain({"/bin/echo", "ok"});
  EXPECT_EQ(platform::run_process(command)->out, "ok\n");
}

// A set-up that never finishes holds the tool for 30 s at most, and the tool never runs.
TEST(Launcher, AHangingSetUpRefusesTheTool) {
  test::ScratchDir dir;
  fs::copy_file(test::built_cli_launcher(), dir / "cli-launcher");
  fs::copy_file(QV_HANGING_REGISTRY_LIB, dir / "cli-registry.so");
  auto command =
      launcher_command(sh_tool("touch \"$1\"", {(dir / "ran").string()}), isolated_env(dir.path()));
  command.program = dir / "cli-launcher";
  auto out = platform::run_process(command, {.timeout = std::chrono::seconds(240)});
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->status.code, 125);
  EXPECT_EQ(out->err, kCredentialsText);
  EXPECT_FALSE(fs::exists(dir / "ran"));
}

// Whatever the tool leaves running is ended with it: children in its group, and children that
// left the group and were re-parented to the launcher.
TEST(Launcher, NothingOutlivesTheTool) {
  const auto out =
      run_launcher(plain(sh_tool("sleep 600 & echo $!; setsid sleep 600 & echo $!;"
                                 "sh -c 'sleep 600 & echo $!' ; exit 4")));
  EXPECT_EQ(out.status.code, 4);
  const auto pids = pids_in(out.out);
  ASSERT_EQ(pids.size(), 3u) << out.out;
  for (int pid : pids) EXPECT_FALSE(test::process_alive(pid)) << pid;
}

// A stop request ends the tool and its descendants; the launcher then exits with 125.
TEST(Launcher, StopSignalsEndEverything) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    auto child = platform::ChildProcess::spawn(launcher_command(
        plain(sh_tool("sleep 600 & echo $!; setsid sleep 600 & echo $!; echo $$; wait"))));
    ASSERT_TRUE(child.has_value());
    const auto pids = test::read_pids(child->stdout_fd(), 3);
    ::kill(child->pid(), sig);
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 125) << sig;
    for (int pid : pids) EXPECT_FALSE(test::process_alive(pid)) << sig << " " << pid;
  }
}

// The caller's cancel kills the launcher's group, and a SIGKILL may reach the launcher alone:
// either way the caller, once the launcher has ended, kills what is left of its group.
TEST(Launcher, CallerKillsReachTheTool) {
  for (const bool whole_group : {true, false}) {
    auto command = launcher_command(plain(sh_tool("sleep 600 & echo $! $$; wait")));
    command.cli_launcher = true;
    auto child = platform::ChildProcess::spawn(command);
    ASSERT_TRUE(child.has_value());
    const auto pids = test::read_pids(child->stdout_fd(), 2);
    if (whole_group) {
      child->kill_and_wait();
    } else {
      ::kill(child->pid(), SIGKILL);
      (void)child->wait();
    }
    for (int pid : pids) {
      EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }))
          << whole_group << " " << pid;
    }
  }
}

}  // namespace
}  // namespace qv
