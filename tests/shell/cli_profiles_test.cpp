#include "shell/cli_profiles.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "common/cli_launcher.h"
#include "common/generation_host.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "platform/app_paths.h"
#include "platform/process.h"
#include "providers/codex/profile.h"
#include "shell/cli_runtime_images.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CliProvision : public ::testing::Test {
 protected:
  test::ScratchDir dir;
  fs::path app = dir / "app";
  test::ScopedEnv app_env{platform::kAppDataDirEnv, app.c_str()};
  fs::path runtime = app / "cli-runtime/26.10.2301";
};

TEST_F(CliProvision, WritesProfilesConfigAndTheWorkingLauncher) {
  ASSERT_TRUE(provision_cli_profiles().has_value());
  for (const char* folder : {"cli-profiles/codex", "cli-profiles/dreamina/AppData/Roaming",
                             "cli-profiles/dreamina/AppData/Local"}) {
    EXPECT_TRUE(fs::is_directory(app / folder)) << folder;
  }
  const std::string config = test::read_file(app / "cli-profiles/codex/config.toml");
  EXPECT_EQ(config, "cli_auth_credentials_store = \"file\"\n");
  EXPECT_EQ(config.size(), 36u);

  // The carried bytes are the build's own, and the written copy works in both modes.
  const fs::path built = test::built_cli_launcher();
  EXPECT_TRUE(test::read_file(runtime / "cli-launcher") == test::read_file(built));
  EXPECT_TRUE(test::read_file(runtime / "cli-registry.so") ==
              test::read_file(built.parent_path() / "cli-registry.so"));
  EXPECT_EQ(fs::status(runtime / "cli-launcher").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  platform::ProcessOptions run;
  run.program = runtime / "cli-launcher";
  run.args = {"/bin/echo", "isolated"};
  run.stdout_mode = platform::Stdio::Pipe;
  run.env = {{"QUORVELLE_DREAMINA_REGISTRY", "Software\\Quorvelle\\CliAuth\\Dreamina"},
             {"HOME", (dir / "h").string()},
             {"XDG_CONFIG_HOME", (dir / "h/c").string()},
             {"XDG_DATA_HOME", (dir / "h/d").string()}};
  EXPECT_EQ(platform::run_process(run)->out, "isolated\n");
}

// Unchanged files are left alone (same file, same time); changed ones are replaced whole, even
// while the old launcher is running (it cannot be written in place).
TEST_F(CliProvision, RewritesOnlyWhatDiffers) {
  ASSERT_TRUE(provision_cli_profiles().has_value());
  const fs::path launcher = runtime / "cli-launcher";
  const fs::path config = app / "cli-profiles/codex/config.toml";
  const auto launcher_inode = inode(launcher);
  const auto launcher_time = fs::last_write_time(launcher);
  const auto config_inode = inode(config);
  ASSERT_TRUE(provision_cli_profiles().has_value());
  EXPECT_EQ(inode(launcher), launcher_inode);
  EXPECT_EQ(fs::last_write_time(launcher), launcher_time);
  EXPECT_EQ(inode(config), config_inode);

  test::write_file(config, "cli_auth_credentials_store = \"keyring\"\n");
  fs::remove(launcher);
  fs::copy_file("/bin/sleep", launcher);
  platform::ProcessOptions busy;
  busy.program = launcher;
  busy.args = {"600"};
  auto running = platform::ChildProcess::spawn(busy);
  ASSERT_TRUE(running.has_value());
  ASSERT_TRUE(provision_cli_profiles().has_value());
  EXPECT_EQ(test::read_file(config), providers::codex::kCodexConfigToml);
  EXPECT_TRUE(test::read_file(launcher) == cli_launcher_image());

  // The same bytes without the execute bit are no usable launcher.
  fs::permissions(launcher, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(provision_cli_profiles().has_value());
  EXPECT_TRUE(platform::is_executable_file(launcher));
}

TEST_F(CliProvision, FailuresStopTheStart) {
  // A launcher that differs and cannot be replaced (a folder in its place).
  test::write_file(runtime / "cli-launcher" / "inside", "x");
  auto blocked = provision_cli_profiles();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), AppError::Kind::Io);
  fs::remove_all(app);

  // A link in the profile layout: refused before anything is written through it.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(app / "cli-profiles");
  fs::create_directory_symlink(dir / "elsewhere", app / "cli-profiles/codex");
  auto linked = provision_cli_profiles();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(format_app_error(linked.error()), "io: CLI profile must not be a reparse point");
  EXPECT_TRUE(test::names_in(dir / "elsewhere").empty());
}

// ---- the login reset ---------------------------------------------------------------------

class CliReset : public CliProvision {
 protected:
  void SetUp() override {
    ASSERT_TRUE(provision_cli_profiles().has_value());
    test::write_file(auth, "{\"tokens\":1}");
    test::write_file(dreamina / "AppData/Roaming/dreamina/session.json", "login");
    test::write_file(dreamina / ".config/dreamina/config", "x");
    fs::create_directory_symlink(dir.path(), dreamina / "link-out");
  }
  void mark() { test::write_file(app / kCliLoginResetMarker, "1"); }

  // A launcher copy at `launcher` running a tool that starts a grandchild; returns the pids of
  // the tool's grandchild and the tool.
  std::vector<int> start_launcher(const fs::path& launcher) {
    if (!fs::exists(launcher)) {
      fs::create_directories(launcher.parent_path());
      fs::copy_file(test::built_cli_launcher(), launcher);
    }
    platform::ProcessOptions o;
    o.program = launcher;
    o.args = {"--plain", "/bin/sh", "-c", "sleep 600 & echo $! $$; wait"};
    o.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::ChildProcess::spawn(o);
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    auto pids = test::read_pids(child->stdout_fd(), 2);
    launchers.push_back(std::move(*child));
    return pids;
  }

  fs::path auth = app / "cli-profiles/codex/auth.json";
  fs::path dreamina = app / "cli-profiles/dreamina";
  std::vector<platform::ChildProcess> launchers;
  // No Secret Service for these tests: the credential store's own tests use a real one.
  test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
};

TEST_F(CliReset, WithoutTheMarkerNothingIsTouched) {
  const auto pids = start_launcher(runtime / "cli-launcher");
  ASSERT_TRUE(prepare_cli_profiles(app).has_value());
  EXPECT_TRUE(fs::exists(auth));
  EXPECT_TRUE(fs::exists(dreamina / "AppData/Roaming/dreamina/session.json"));
  for (int pid : pids) EXPECT_TRUE(test::process_alive(pid));
}

TEST_F(CliReset, ClearsEveryLoginAndStopsTheLaunchersBelowTheRuntimeFolder) {
  struct Launcher {
    const char* where;
    bool stopped;
    std::vector<int> pids;
  } cases[] = {
      {"cli-runtime/26.10.2301/cli-launcher", true, {}},
      {"cli-runtime/older/nested/cli-launcher", true, {}},
      {"CLI-Runtime/26.10.2301/cli-launcher", false, {}},
      {"elsewhere/cli-runtime-copy/cli-launcher", false, {}},
      {"cli-runtime/26.10.2301/cli-launcher-old", false, {}},
  };
  for (auto& c : cases) c.pids = start_launcher(app / c.where);
  mark();
  ASSERT_TRUE(prepare_cli_profiles(app).has_value());

  for (const auto& c : cases) {
    ASSERT_EQ(c.pids.size(), 2u) << c.where;
    for (int pid : c.pids) EXPECT_EQ(test::process_alive(pid), !c.stopped) << c.where << " " << pid;
  }
  EXPECT_EQ(launchers[0].wait()->code, 125);
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_TRUE(fs::exists(app / "cli-profiles/codex/config.toml"));
  EXPECT_EQ(test::names_in(dreamina), std::vector<std::string>{"AppData"});
  EXPECT_EQ(test::names_in(dreamina / "AppData"), (std::vector<std::string>{"Local", "Roaming"}));
  EXPECT_TRUE(test::names_in(dreamina / "AppData/Roaming").empty());
  EXPECT_TRUE(fs::exists(dir.path())) << "a link inside the profile is removed, not followed";
  EXPECT_FALSE(fs::exists(app / kCliLoginResetMarker));
  // Done is done: a second run without the marker changes nothing.
  EXPECT_TRUE(prepare_cli_profiles(app).has_value());
}

// A launcher that does not end on SIGTERM gets SIGKILL once the wait is over.
TEST_F(CliReset, AStubbornLauncherIsKilled) {
  const fs::path stubborn = runtime / "nested/cli-launcher";
  fs::create_directories(stubborn.parent_path());
  fs::copy_file("/bin/bash", stubborn);
  platform::ProcessOptions o;
  o.program = stubborn;
  o.args = {"-c", "trap '' TERM; echo ready; while :; do read -t 1 x; done"};
  o.stdin_mode = platform::Stdio::Pipe;
  o.stdout_mode = platform::Stdio::Pipe;
  auto child = platform::ChildProcess::spawn(o);
  ASSERT_TRUE(child.has_value());
  char buf[16];
  ASSERT_GT(::read(child->stdout_fd(), buf, sizeof buf), 0);
  mark();
  ASSERT_TRUE(prepare_cli_profiles(app, {.after_term = std::chrono::milliseconds(100),
                                         .after_kill = std::chrono::seconds(60)})
                  .has_value());
  EXPECT_EQ(child->wait()->signal, SIGKILL);
}

// The first failing step ends the reset; the marker stays for the next start and later steps
// have not run.
TEST_F(CliReset, AFailedStepKeepsTheMarker) {
  fs::remove(auth);
  test::write_file(auth / "in-the-way", "x");
  mark();
  auto r = prepare_cli_profiles(app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  EXPECT_TRUE(fs::exists(app / kCliLoginResetMarker));
  EXPECT_TRUE(fs::exists(dreamina / "AppData/Roaming/dreamina/session.json"));

  // A linked Dreamina profile is refused rather than emptied through the link.
  fs::remove_all(auth);
  fs::remove_all(dreamina);
  fs::create_directories(dir / "users-own");
  test::write_file(dir / "users-own/keep", "x");
  fs::create_directory_symlink(dir / "users-own", dreamina);
  auto linked = prepare_cli_profiles(app);
  ASSERT_FALSE(linked.has_value());
  EXPECT_TRUE(fs::exists(dir / "users-own/keep"));
  EXPECT_TRUE(fs::exists(app / kCliLoginResetMarker));
}

// A marker that is a dangling link still means a pending reset.
TEST_F(CliReset, AnyMarkerEntryCounts) {
  fs::create_symlink(dir / "nowhere", app / kCliLoginResetMarker);
  ASSERT_TRUE(prepare_cli_profiles(app).has_value());
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_FALSE(fs::is_symlink(app / kCliLoginResetMarker));
}

TEST(CliResetWaits, TheDesignValues) {
  const platform::StopWaits waits;
  EXPECT_EQ(waits.after_term, std::chrono::seconds(30));
  EXPECT_EQ(waits.after_kill, std::chrono::seconds(5));
}

}  // namespace
}  // namespace qv::shell
