/*
 * Checks how the CLI is found, how its command and private environment are put together, and how
 * its output is split into JSON values. The search runs against small scripts in a scratch folder,
 * with HOME, PATH and the override variable set for each step. The other two tests compare
 * returned values and need no CLI.
 */
#include "providers/dreamina/dreamina_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::providers::dreamina {
namespace {

namespace fs = std::filesystem;
using qv::test::ScopedEnv;

// Passing false writes the same file without execute bits, so it exists but cannot be run.
void executable(const fs::path& p, bool exec = true) {
  qv::test::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), exec ? 0755 : 0644);
}

TEST(FindDreaminaBinary, VariableThenHomeBinThenPath) {
  qv::test::ScratchDir dir;
  const fs::path home = dir / "home";
  executable(dir / "p1" / "dreamina", false);  // not executable: passed over
  executable(dir / "p2" / "dreamina");
  executable(dir / "p3" / "dreamina");
  fs::create_directories(home / "bin");
  // p1 holds a file that cannot run and the next entry is empty. The search must pass both, and
  // then take p2 ahead of p3.
  const std::string path =
      (dir / "p1").string() + "::" + (dir / "p2").string() + ":" + (dir / "p3").string();
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv path_env("PATH", path.c_str());
  {
    ScopedEnv unset(kDreaminaBinaryEnv, nullptr);
    EXPECT_EQ(find_dreamina_binary(), dir / "p2" / "dreamina");
    // The copy in p2 is still there, so this shows that ~/bin comes before PATH.
    executable(home / "bin" / "dreamina");
    EXPECT_EQ(find_dreamina_binary(), home / "bin" / "dreamina");
  }
  {
    // Taken as set, unchecked, when not blank.
    ScopedEnv set(kDreaminaBinaryEnv, " /nowhere/dreamina ");
    EXPECT_EQ(find_dreamina_binary(), fs::path(" /nowhere/dreamina "));
  }
  {
    // Includes the ideographic space U+3000: blank means Unicode white space here, not just ASCII.
    ScopedEnv blank(kDreaminaBinaryEnv, " \t\u3000");
    EXPECT_EQ(find_dreamina_binary(), home / "bin" / "dreamina");
  }
  // With the copy in ~/bin gone and PATH cut down to p1, the one file left cannot be run.
  fs::remove(home / "bin" / "dreamina");
  ScopedEnv unset(kDreaminaBinaryEnv, nullptr);
  ScopedEnv empty_path("PATH", (dir / "p1").c_str());
  EXPECT_EQ(find_dreamina_binary(), std::nullopt);
}

TEST(DreaminaCommand, TheCliRunsInItsPrivateProfile) {
  const auto cmd = dreamina_command("/opt/dreamina", "/data");
  // The launcher is the program that gets started, and the real CLI travels as its first argument.
  // Subcommands have to be appended after it.
  EXPECT_EQ(cmd.program, fs::path("/data/cli-runtime/26.10.2301/cli-launcher"));
  EXPECT_EQ(cmd.args, std::vector<std::string>{"/opt/dreamina"});
  // Compared as a whole map, so an additional variable fails the test just as a missing one does.
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", "/data/cli-profiles/dreamina"},
      {"USERPROFILE", "/data/cli-profiles/dreamina"},
      {"APPDATA", "/data/cli-profiles/dreamina/AppData/Roaming"},
      {"LOCALAPPDATA", "/data/cli-profiles/dreamina/AppData/Local"},
      {"XDG_CONFIG_HOME", "/data/cli-profiles/dreamina/.config"},
      {"XDG_DATA_HOME", "/data/cli-profiles/dreamina/.local/share"},
      {"QUORVELLE_DREAMINA_REGISTRY", "Software\\Quorvelle\\CliAuth\\Dreamina"},
  };
  EXPECT_EQ(cmd.env, env);
}

TEST(ParseJsonLines, LinesThatParseInOrder) {
  // "junk", the blank line and the unfinished object are skipped without ending the scan. The
  // carriage returns and blanks around "s" do no harm, and the 7 counts although no newline
  // follows it.
  const auto values = parse_json_lines("junk\n{\"a\":1}\r\n[1, 2]\n\n  \"s\"  \r\n{\"open\":\n7");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], nlohmann::json::parse(R"({"a":1})"));
  EXPECT_EQ(values[1], nlohmann::json::parse("[1,2]"));
  EXPECT_EQ(values[2], "s");
  EXPECT_EQ(values[3], 7);
  EXPECT_TRUE(parse_json_lines("").empty());
  EXPECT_TRUE(parse_json_lines("\n\r\n").empty());
}

}  // namespace
}  // namespace qv::providers::dreamina
