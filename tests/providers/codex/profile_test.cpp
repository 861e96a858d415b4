/*
 * Checks the private Codex profile: the environment handed to the CLI, the search for its binary
 * and for npm's global prefix, the check for links in the profile folders, and the removal of a
 * login. The tests work on real files in scratch folders and steer the lookups through scoped
 * environment variables, so a value from the developer's own shell must be overridden or unset
 * before a lookup that reads it. The search tests stack their steps: what one step creates stays
 * in place for the next, which shows what takes precedence over what.
 */
#include "providers/codex/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "platform/app_paths.h"

namespace qv::providers::codex {
namespace {

namespace fs = std::filesystem;

// Callers pass paths whose folders do not exist yet and rely on write_file to create them.
void make_executable(const fs::path& path) {
  test::write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
}

// The CLI sees its private home and none of the variables that would log it in elsewhere,
// whatever this program's own environment holds.
TEST(CodexProfile, ChildEnvironmentIsThePrivateProfile) {
  test::ScratchDir dir;
  test::ScopedEnv app(platform::kAppDataDirEnv, dir.path().c_str());
  test::ScopedEnv key("OPENAI_API_KEY", "sk-user");
  test::ScopedEnv codex_key("CODEX_API_KEY", "ck-user");
  test::ScopedEnv base("OPENAI_BASE_URL", "https://proxy.invalid");
  test::ScopedEnv auth("CODEX_AUTH_JSON", "{}");
  test::ScopedEnv home("CODEX_HOME", "/home/user/.codex");
  test::ScopedEnv kept("OPENAI_ORG", "kept");

  platform::ProcessOptions command;
  // env prints the environment it was started with, so the captured output is what a real CLI
  // would receive.
  command.program = "/usr/bin/env";
  command.stdout_mode = platform::Stdio::Pipe;
  ASSERT_TRUE(isolate_codex_env(command).has_value());
  auto run = platform::run_process(command);
  ASSERT_TRUE(run.has_value());
  const std::string& env = run->out;
  // The closing newline pins the whole value: a longer path that merely starts this way would not
  // match.
  EXPECT_NE(env.find("CODEX_HOME=" + (dir / "cli-profiles/codex").string() + "\n"),
            std::string::npos);
  // The first four entries are names, so they must be gone whatever their value. The last is a
  // value: the user's own Codex home must not show up under another name either.
  for (const char* gone : {"OPENAI_API_KEY=", "CODEX_API_KEY=", "OPENAI_BASE_URL=",
                           "CODEX_AUTH_JSON=", "/home/user/.codex"}) {
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  }
  // Shares the OPENAI_ prefix with removed variables, so it proves that removal goes by exact
  // name.
  EXPECT_NE(env.find("OPENAI_ORG=kept\n"), std::string::npos);
}

TEST(CodexProfile, FindBinaryOrder) {
  test::ScratchDir dir;
  const fs::path app = dir / "app";
  const fs::path home = dir / "home";
  const fs::path vendor = app / "codex-cli/vendor";
  const fs::path npm = dir / "npm-prefix";
  const fs::path path1 = dir / "path1";
  const fs::path path2 = dir / "path2";
  fs::create_directories(home);
  test::ScopedEnv app_env(platform::kAppDataDirEnv, app.c_str());
  test::ScopedEnv home_env("HOME", home.c_str());
  // The lower-case name wins over the upper-case one, so a value left in the environment would
  // hide the prefix set next.
  test::ScopedEnv lower_prefix("npm_config_prefix", nullptr);
  test::ScopedEnv upper_prefix("NPM_CONFIG_PREFIX", npm.c_str());
  // The doubled colon leaves an empty entry between the folders, which the search has to get past
  // to reach path2.
  test::ScopedEnv path_env("PATH", (path1.string() + "::" + path2.string()).c_str());

  // Built up from the last resort to the first, each step shadowing the ones before.
  EXPECT_EQ(find_codex_binary(), std::nullopt);
  // First on PATH but without the execute bit, so the search passes it over and takes path2.
  test::write_file(path1 / "codex", "not executable");
  make_executable(path2 / "codex");
  EXPECT_EQ(find_codex_binary(), path2 / "codex");
  make_executable(path1 / "codex");
  EXPECT_EQ(find_codex_binary(), path1 / "codex");
  make_executable(npm / "bin/codex");
  EXPECT_EQ(find_codex_binary(), npm / "bin/codex");
  // Sorts ahead of the real builds and, being a folder, normally carries execute bits. A test for
  // existence or permission alone would pick it.
  fs::create_directories(vendor / "a-folder-not-file/bin/codex");
  make_executable(vendor / "z-linux/bin/codex");
  EXPECT_EQ(find_codex_binary(), vendor / "z-linux/bin/codex");
  // Created after z-linux yet chosen over it: vendor folders are taken in name order, not in order
  // of creation or directory listing.
  make_executable(vendor / "m-linux/bin/codex");
  EXPECT_EQ(find_codex_binary(), vendor / "m-linux/bin/codex");
  {
    // A value of nothing but spaces and tabs counts as unset, so the search goes on to the vendor
    // folder.
    test::ScopedEnv blank(kCodexBinaryEnv, " \t ");
    EXPECT_EQ(find_codex_binary(), vendor / "m-linux/bin/codex");
  }
  // A value that is not blank wins over the existing vendor builds. It is neither trimmed nor
  // checked for existence.
  test::ScopedEnv set(kCodexBinaryEnv, " /no/such/codex ");
  EXPECT_EQ(find_codex_binary(), fs::path(" /no/such/codex "));
}

TEST(CodexProfile, NpmGlobalPrefix) {
  test::ScratchDir dir;
  test::ScopedEnv home("HOME", dir.path().c_str());
  test::ScopedEnv lower("npm_config_prefix", nullptr);
  test::ScopedEnv upper("NPM_CONFIG_PREFIX", nullptr);
  EXPECT_EQ(npm_global_prefix(), fs::path("/usr/local"));
  // The key is found after another setting, the blanks around key and value are dropped, and ~
  // becomes HOME.
  test::write_file(dir / ".npmrc", "registry=https://r.invalid/\n  prefix = ~/.npm-global \n");
  EXPECT_EQ(npm_global_prefix(), dir / ".npm-global");
  // The carriage return of a CRLF line must not end up in the path.
  test::write_file(dir / ".npmrc", "prefix=/opt/npm\r\n");
  EXPECT_EQ(npm_global_prefix(), fs::path("/opt/npm"));
  // .npmrc still names /opt/npm here, so this shows that the variable beats the file.
  test::ScopedEnv set("NPM_CONFIG_PREFIX", "/srv/npm");
  EXPECT_EQ(npm_global_prefix(), fs::path("/srv/npm"));
  test::ScopedEnv set_lower("npm_config_prefix", "/srv/lower");
  EXPECT_EQ(npm_global_prefix(), fs::path("/srv/lower"));
}

// A link at any of the checked places fails the check; a link elsewhere, and missing entries,
// do not.
TEST(CodexProfile, LayoutRefusesLinks) {
  const char* const checked[] = {"cli-profiles", "cli-profiles/codex",
                                 "cli-profiles/codex/auth.json", "cli-profiles/codex/config.toml",
                                 "cli-runtime"};
  for (const char* rel : checked) {
    test::ScratchDir dir;
    fs::create_directories(dir / "outside");
    // Only the parent is made, which leaves the checked name itself free to be the link.
    fs::create_directories((dir / rel).parent_path());
    // The two file names get a link to a folder as well: the check is about being a link, not
    // about what the target is.
    fs::create_directory_symlink(dir / "outside", dir / rel);
    auto r = check_cli_profile_layout(dir.path());
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io) << rel;
    EXPECT_EQ(format_app_error(r.error()), "io: CLI profile must not be a reparse point") << rel;
  }
  test::ScratchDir dir;
  EXPECT_TRUE(check_cli_profile_layout(dir.path()).has_value());
  fs::create_directories(dir / "cli-profiles/codex");
  fs::create_directories(dir / "cli-runtime");
  // Another provider's profile folder lies outside this check, even directly beside codex.
  fs::create_directory_symlink(dir.path(), dir / "cli-profiles/dreamina");
  EXPECT_TRUE(check_cli_profile_layout(dir.path()).has_value());
}

TEST(CodexProfile, RemoveLogin) {
  test::ScratchDir dir;
  const fs::path auth = dir / "cli-profiles/codex/auth.json";
  test::write_file(auth, "{\"token\":1}");
  test::write_file(dir / "cli-profiles/codex/config.toml", kCodexConfigToml);
  ASSERT_TRUE(remove_codex_login(dir.path()).has_value());
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_TRUE(fs::exists(dir / "cli-profiles/codex/config.toml"));
  EXPECT_TRUE(remove_codex_login(dir.path()).has_value()) << "already gone";

  // A linked login is refused, and the file it points to is left alone.
  test::write_file(dir / "elsewhere.json", "user's");
  fs::create_symlink(dir / "elsewhere.json", auth);
  EXPECT_FALSE(remove_codex_login(dir.path()).has_value());
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "user's");
  // Removes the link and not its target, which frees the name for the folder made next.
  fs::remove(auth);

  // A folder in its place that cannot be deleted as a file is an Io failure.
  test::write_file(auth / "inner", "x");
  // The file inside matters: a call such as fs::remove deletes an empty folder without complaint
  // but fails on a filled one.
  auto r = remove_codex_login(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
}

}  // namespace
}  // namespace qv::providers::codex
