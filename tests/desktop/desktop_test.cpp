// The real desktop program under a virtual X server: its pages load; with the stand-in pages
// the page answers `ping`, receives an event and restarts the program; a refused restore leaves
// the page's file scheme closed; every command that answers bytes hands the page exactly those
// bytes as an ArrayBuffer; a second launch hands a deep link to the first; a failed
// start-up, or a release build asked to allow automation, ends with 101 before any window.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "common/build_paths.h"
#include "common/child_output.h"
#include "common/pictures.h"
#include "common/scratch_dir.h"

namespace qv::shell {
namespace {

using test::ChildOutput;
using test::ScratchDir;
using test::write_file;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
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

  // Starts the program on the fixture's own X server. Not through xvfb-run: on a loaded
  // machine its clean-up may fail and replace the program's exit status with its own.
  ChildOutput start(std::vector<std::string> args = {}, const char* program = QV_DESKTOP_BIN) {
    auto app_env = env();
    app_env["DISPLAY"] = ":" + display();
    return ChildOutput(program, args, app_env);
  }

  // The number of an X server of this test's own; Xvfb picks a free one itself.
  std::string display() {
    if (!display_) {
      x_.emplace("Xvfb", std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen",
                                                  "0", "1024x768x24"});
      display_ = x_->wait_for_line([](const std::string& line) {
        return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
      });
      EXPECT_TRUE(display_) << x_->output();
    }
    return display_.value_or("");
  }

  static auto contains(std::string needle) {
    return [needle = std::move(needle)](const std::string& line) {
      return line.find(needle) != std::string::npos;
    };
  }

  ScratchDir dir_;
  std::optional<ChildOutput> x_;
  std::optional<std::string> display_;
};

TEST_F(DesktopTest, TheEmbeddedPagesLoad) {
  auto app = start();
  ASSERT_TRUE(app.wait_for_line(contains("web view main loaded qv-app://localhost/index.html")))
      << app.output();
  // The title may be set before or after the load completes.
  const std::string title = "web view main title: Quorvelle";
  if (app.output().find(title) == std::string::npos) {
    EXPECT_TRUE(app.wait_for_line(contains(title))) << app.output();
  }
}

TEST_F(DesktopTest, ThePageLoadsAnswersAndHearsEvents) {
  auto app = start({}, QV_STANDIN_DESKTOP_BIN);
  // The stand-in page calls `ping`, emits an event through the back end, waits for it to come
  // back, sends a byte payload and an argument over the bound, and then puts the outcome into its
  // title, which the shell logs.
  // Its inline script (the page has no policy tag) is refused by the shell's policy header.
  EXPECT_TRUE(app.wait_for_line(contains("web view main loaded qv-app://localhost/index.html")))
      << app.output();
  EXPECT_TRUE(app.wait_for_line(contains(
      "web view main title: Quorvelle ready: pong, main; event ok; bytes ok; args ok; inline "
      "refused")))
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

TEST_F(DesktopTest, AReleaseBuildRefusesTheTestSwitches) {
  // The switches that let a WebDriver drive the windows or point the model install at another
  // host end a shipped program before any window.
  write_file(dir_ / "pins.json", "{\"entries\": []}");
  const std::vector<std::vector<std::string>> cases = {
      {"--allow-automation"}, {"--model-pins", (dir_ / "pins.json").string()}};
  for (const auto& args : cases) {
    auto app = start(args);
    EXPECT_EQ(app.wait_exit(), 101) << app.output();
    EXPECT_NE(app.output().find("refused " + args[0] + ": only a development build allows it"),
              std::string::npos)
        << app.output();
    EXPECT_EQ(app.output().find("web view main loaded"), std::string::npos);
  }
}

TEST_F(DesktopTest, ARefusedRestoreLeavesTheFileSchemeClosed) {
  // The stand-in page asks for a restore of the folder with a token no preview gave, then shows
  // a picture of that folder through qv-asset://; its title says what each step saw.
  const fs::path picture = test::write_photo(dir_ / "carried" / "secret.jpg", 16, 16, 3);
  const std::string link =
      "quorvelle://placeholder/refused-restore?root=" + (dir_ / "carried").string() +
      "&file=" + picture.string();
  auto app = start({link}, QV_STANDIN_DESKTOP_BIN);
  auto title = app.wait_for_line(contains("web view main title: Quorvelle restore probe:"));
  ASSERT_TRUE(title) << app.output();
  EXPECT_NE(
      title->find("restore refused (文件或本机记录已变化，请重新预览后恢复); picture refused"),
      std::string::npos)
      << *title;
}

TEST_F(DesktopTest, CommandsThatAnswerBytesHandThePageAnArrayBuffer) {
  // The stand-in page reads a file holding every byte value and a text file, then starts a real
  // capture of the virtual screen, whose window fetches its picture; each window's title says what
  // its page got.
  std::string every_byte(256, '\0');
  for (int i = 0; i < 256; ++i) every_byte[i] = static_cast<char>(i);
  const fs::path file = dir_ / "data" / "every-byte.bin";
  write_file(file, every_byte);
  const fs::path text = dir_ / "data" / "text.txt";
  write_file(text, "栖羽截图\n");
  auto app =
      start({"quorvelle://placeholder/bytes?file=" + file.string() + "&text=" + text.string()},
            QV_STANDIN_DESKTOP_BIN);

  struct Case {
    std::string command;
    std::string window;
  };
  const std::vector<Case> cases = {
      {"plugin:fs|read_file", "main"},
      {"plugin:fs|read_text_file", "main"},
      {"screenshot_image", "snip-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto title = app.wait_for_line([&](const std::string& line) {
      return line.find("web view " + c.window) != std::string::npos &&
             line.find("title: Quorvelle bytes: " + c.command + " ") != std::string::npos;
    });
    ASSERT_TRUE(title) << app.output();
    EXPECT_TRUE(title->ends_with("Quorvelle bytes: " + c.command + " ok")) << *title;
  }
}

// The argument vector of a running process, argument 0 included.
std::vector<std::string> command_line_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST_F(DesktopTest, RestartStartsTheProgramAgainWithTheSameArguments) {
  // The restarted program outlives its first process, and keeps the fixture's X server.
  const std::string display = this->display();
  ASSERT_FALSE(display.empty());

  auto marker = dir_ / "data" / "restart-marker";
  std::vector<std::string> args = {"quorvelle://placeholder/restart?marker=" + marker.string(),
                                   "second argument"};
  auto app_env = env();
  app_env["DISPLAY"] = ":" + display;
  ChildOutput first(QV_STANDIN_DESKTOP_BIN, args, app_env);
  const pid_t first_pid = first.pid();

  // The page asks for the restart once; the old process ends with 0 after starting the new one.
  auto started = first.wait_for_line(contains("restarted as pid "));
  ASSERT_TRUE(started) << first.output();
  const pid_t second_pid = std::stoi(started->substr(started->rfind(' ') + 1));
  EXPECT_EQ(first.wait_exit(), 0) << first.output();

  // The new process holds the single-instance lock, runs the whole start-up again and loads
  // its page, which finds the marker and does not restart a second time.
  auto restarted = first.wait_for_line(contains("web view main title: Quorvelle restarted"));
  std::vector<std::string> expected = {QV_STANDIN_DESKTOP_BIN};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(command_line_of(second_pid), expected);
  ::kill(-first_pid, SIGKILL);  // the new process is still in the first one's group
  ASSERT_TRUE(restarted) << first.output();
  EXPECT_NE(first.output().find("26.10.2301 as pid " + std::to_string(second_pid)),
            std::string::npos)
      << first.output();
  EXPECT_EQ(first.output().find("handed the launch to the running instance"), std::string::npos)
      << first.output();
  EXPECT_TRUE(std::filesystem::is_directory(marker));
}

}  // namespace
}  // namespace qv::shell
