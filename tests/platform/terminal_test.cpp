/*
 * Runs open_in_terminal against a fake terminal program and checks which words reach it and the
 * command it starts. Environment variables scoped to each test choose the terminal, the user's
 * shell and the file that records the terminal's arguments. The programs run apart from the test,
 * so it waits for files they leave in a scratch folder before reading the records. Other cases
 * cover a terminal that does not exist, an empty command and a blank setting.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/build_paths.h"
#include "common/generation_host.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kFakeTerminal = fs::path(QV_SOURCE_DIR) / "tests/fakes/terminal/terminal";

// Expects a NUL after each word, the last one included. Empty words are kept: the bytes "a", NUL,
// NUL give "a" and "".
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The words reach the command unchanged through the terminal and the inline shell, however
// a shell would read them, and the user's shell starts after the command.
TEST(Terminal, RunsTheCommandWordForWordThenTheUserShell) {
  test::ScratchDir dir;
  const fs::path record = dir / "terminal-argv";
  const fs::path command_record = dir / "command-argv";
  const fs::path shell_marker = dir / "shell-ran";
  const fs::path command = dir / "command";
  // printf repeats its format for each argument, so every word is written with its own NUL and
  // even the empty one leaves a trace.
  write_script(command, "printf '%s\\0' \"$@\" > '" + command_record.string() + "'\n");
  write_script(dir / "user-shell", "touch '" + shell_marker.string() + "'\n");
  test::ScopedEnv terminal(kTerminalEnv, kFakeTerminal.c_str());
  test::ScopedEnv terminal_record("FAKE_TERMINAL_RECORD", record.c_str());
  test::ScopedEnv shell("SHELL", (dir / "user-shell").c_str());

  const std::vector<std::string> words{"resume",        "a b", "\"quoted\"", "$HOME", "`id`",
                                       "back\\slash\\", "",    "; rm -rf /", "*"};
  std::vector<std::string> full{command.string()};
  full.insert(full.end(), words.begin(), words.end());
  ASSERT_TRUE(open_in_terminal(full).has_value());
  // The inline script execs the user's shell only after the command returns, so once the marker
  // exists the command's record is complete.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(shell_marker); }));

  // The last "sh" becomes $0 of the inline script, so "$@" starts at the command itself and loses
  // none of its words.
  std::vector<std::string> expected_terminal{"-e", "sh", "-c", "\"$@\"; exec \"${SHELL:-sh}\"",
                                             "sh"};
  expected_terminal.insert(expected_terminal.end(), full.begin(), full.end());
  EXPECT_EQ(split_nul(test::read_file(record)), expected_terminal);
  EXPECT_EQ(split_nul(test::read_file(command_record)), words);
}

TEST(Terminal, FailuresToStart) {
  test::ScratchDir dir;
  {
    test::ScopedEnv terminal(kTerminalEnv, (dir / "no-such-terminal").c_str());
    EXPECT_FALSE(open_in_terminal({"true"}).has_value());
  }
  EXPECT_FALSE(open_in_terminal({}).has_value());
}

// A blank setting falls back to the system's terminal, whose name is looked up on PATH.
TEST(Terminal, BlankSettingMeansTheSystemTerminal) {
  test::ScratchDir dir;
  const fs::path record = dir / "terminal-argv";
  // The scratch folder comes first on the PATH set below, so this link is found ahead of an
  // installed terminal of the same name.
  fs::create_symlink(kFakeTerminal, dir / kDefaultTerminal);
  test::ScopedEnv terminal(kTerminalEnv, "  ");
  test::ScopedEnv path("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str());
  test::ScopedEnv terminal_record("FAKE_TERMINAL_RECORD", record.c_str());
  ASSERT_TRUE(open_in_terminal({"true"}).has_value());
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(split_nul(test::read_file(record)).back(), "true");
}

}  // namespace
}  // namespace qv::platform
