// The real desktop program under a virtual X server: the embedded page loads, answers `ping`
// and receives an event; a second launch hands a deep link to the first; a failed start-up
// ends with 101 before any window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/child_output.h"
#include "common/scratch_dir.h"

namespace qv::shell {
namespace {

using test::ChildOutput;
using test::ScratchDir;
using test::write_file;
using Env = std::map<std::string, std::optional<std::string>>;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0700), 0);
  }

  Env env() const {
    return {
        {"QUORVELLE_APP_DATA_DIR", (dir_ / "data").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"HOME", (dir_ / "home").string()},
        {"NO_COLOR", "1"},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
    };
  }

  ChildOutput start(std::vector<std::string> args = {}) {
    // Parallel tests each start an X server: begin the search for a free display at a number
    // of this process's own, so that two searches rarely race for the same one.
    std::vector<std::string> argv = {"-a", "-n", std::to_string(100 + ::getpid() % 20000),
                                     QV_DESKTOP_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return ChildOutput("xvfb-run", argv, env());
  }

  static auto contains(std::string needle) {
    return [needle = std::move(needle)](const std::string& line) {
      return line.find(needle) != std::string::npos;
    };
  }

  ScratchDir dir_;
};

TEST_F(DesktopTest, ThePageLoadsAnswersAndHearsEvents) {
  auto app = start();
  // The stand-in page calls `ping`, emits an event through the back end, waits for it to come
  // back, sends a byte payload, and then puts the outcome into its title, which the shell logs.
  EXPECT_TRUE(app.wait_for_line(contains("web view main loaded qv-app://localhost/index.html")))
      << app.output();
  EXPECT_TRUE(app.wait_for_line(
      contains("web view main title: Quorvelle ready: pong, main; event ok; bytes ok")))
      << app.output();
}

TEST_F(DesktopTest, ASecondLaunchHandsItsDeepLinkToTheFirst) {
  auto first = start();
  ASSERT_TRUE(first.wait_for_line(contains("web view main loaded"))) << first.output();

  auto link_env = env();
  link_env["DISPLAY"] = std::nullopt;  // the second launch needs no display: it only hands over
  ChildOutput second(QV_DESKTOP_BIN, {"quorvelle://auth/callback?code=abc&state=1"}, link_env);
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  EXPECT_NE(second.output().find("handed the launch to the running instance"), std::string::npos);

  EXPECT_TRUE(first.wait_for_line(contains("login callback received (email)"))) << first.output();
  // The one-time code never reaches the log.
  EXPECT_EQ(first.output().find("code=abc"), std::string::npos);

  ChildOutput plain(QV_DESKTOP_BIN, {}, link_env);
  EXPECT_EQ(plain.wait_exit(), 0) << plain.output();
}

TEST_F(DesktopTest, AFailedSetupEndsWith101BeforeAnyWindow) {
  write_file(dir_ / "data/file-workspace.json", "{\"places\": [");
  auto app = start();
  EXPECT_EQ(app.wait_exit(), 101) << app.output();
  EXPECT_NE(app.output().find("setup step failed: json: EOF while parsing"), std::string::npos)
      << app.output();
  EXPECT_EQ(app.output().find("web view main loaded"), std::string::npos);
}

}  // namespace
}  // namespace qv::shell
