/*
 * Checks how the application's folders follow from environment variables, the user-dirs.dirs file
 * and the user's password entry. The tests set the variables through scoped objects and compare
 * the returned paths, so the order in which one source gives way to the next is what they pin
 * down. The default file root is only computed, never created, by the calls tested here.
 */
#include "platform/app_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "common/scoped_env.h"
#include "common/scratch_dir.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// The explicit folder is used as it stands, and the profile and launcher paths hang below it.
// Without it XDG_DATA_HOME decides, then .local/share under HOME, and both of these get the
// application's own folder name appended.
TEST(AppPaths, DataDirFollowsTheEnvironment) {
  test::ScopedEnv app("QUORVELLE_APP_DATA_DIR", "/tmp/qv-explicit");
  EXPECT_EQ(app_data_dir(), fs::path("/tmp/qv-explicit"));
  EXPECT_EQ(cli_profiles_dir().value(), fs::path("/tmp/qv-explicit/cli-profiles"));
  EXPECT_EQ(codex_home_dir().value(), fs::path("/tmp/qv-explicit/cli-profiles/codex"));
  EXPECT_EQ(cli_launcher_path().value(),
            fs::path("/tmp/qv-explicit/cli-runtime/26.10.2301/cli-launcher"));
  {
    test::ScopedEnv unset("QUORVELLE_APP_DATA_DIR", nullptr);
    test::ScopedEnv xdg("XDG_DATA_HOME", "/tmp/xdg");
    EXPECT_EQ(app_data_dir(), fs::path("/tmp/xdg/com.quorvelle.desktop"));
    test::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    test::ScopedEnv home("HOME", "/tmp/home");
    EXPECT_EQ(app_data_dir(), fs::path("/tmp/home/.local/share/com.quorvelle.desktop"));
  }
}

// The default data-folder root as the environment decides it; nothing is created on the way.
TEST(AppPaths, DefaultFileRootIsInThePicturesFolder) {
  test::ScratchDir dir;
  const fs::path home = dir / "home";
  const fs::path config = dir / "config";
  // The expected path is the pictures folder before QuorvelleLibrary is appended. A folder named
  // in the file counts even if it does not exist, as Bilder and Fotos never do here; the fallback
  // ~/Pictures counts only if it exists, otherwise the home folder itself is used.
  struct Case {
    const char* name;
    std::optional<std::string> config_home;  // XDG_CONFIG_HOME
    std::optional<std::string> user_dirs;    // user-dirs.dirs in the settings folder
    bool pictures_exists;                    // home/Pictures
    fs::path expected;
  } cases[] = {
      {"line in $XDG_CONFIG_HOME", config.string(), "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", true,
       home / "Bilder"},
      {"line in ~/.config", std::nullopt, "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n", true,
       home / "Fotos"},
      {"absolute line", config.string(), "XDG_PICTURES_DIR=\"/srv/pics\"\n", false, "/srv/pics"},
      {"relative XDG_CONFIG_HOME is ignored", "config", "XDG_PICTURES_DIR=\"$HOME/Fotos\"\n", false,
       home / "Fotos"},
      {"file without the line", config.string(), "XDG_MUSIC_DIR=\"$HOME/Music\"\n", true,
       home / "Pictures"},
      {"no file, ~/Pictures", config.string(), std::nullopt, true, home / "Pictures"},
      {"no file, no ~/Pictures", config.string(), std::nullopt, false, home},
  };
  test::ScopedEnv home_env("HOME", home.c_str());
  for (const auto& c : cases) {
    // Both folders start afresh, or a Pictures folder or user-dirs.dirs left by an earlier row
    // would decide this one.
    fs::remove_all(home);
    fs::remove_all(config);
    fs::create_directories(home);
    if (c.pictures_exists) fs::create_directories(home / "Pictures");
    // The file is written where the lookup should read it. For the relative value "config" that is
    // .config under home, the same place as for an unset variable.
    const fs::path settings_dir = c.config_home && fs::path(*c.config_home).is_absolute()
                                      ? fs::path(*c.config_home)
                                      : home / ".config";
    if (c.user_dirs) test::write_file(settings_dir / "user-dirs.dirs", *c.user_dirs);
    test::ScopedEnv config_env("XDG_CONFIG_HOME", c.config_home ? c.config_home->c_str() : nullptr);

    auto root = default_file_root();
    ASSERT_TRUE(root.has_value()) << c.name;
    EXPECT_EQ(*root, c.expected / "QuorvelleLibrary") << c.name;
    EXPECT_FALSE(fs::exists(*root)) << c.name;
  }
}

// Without HOME an absolute line still works, and $HOME in a line has to be found another way.
TEST(AppPaths, DefaultFileRootWithoutHomeVariable) {
  test::ScratchDir dir;
  test::ScopedEnv no_home("HOME", nullptr);
  test::ScopedEnv config("XDG_CONFIG_HOME", dir.path().c_str());
  // An absolute line needs no home folder at all.
  test::write_file(dir / "user-dirs.dirs", "XDG_PICTURES_DIR=\"/srv/pics\"\n");
  EXPECT_EQ(default_file_root().value(), fs::path("/srv/pics/QuorvelleLibrary"));

  // "$HOME" then means the home folder of the user's password entry.
  const passwd* pw = getpwuid(getuid());
  // getpwuid returns null when the user id has no entry, and pw_dir is read below.
  ASSERT_NE(pw, nullptr);
  test::write_file(dir / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  EXPECT_EQ(default_file_root().value(), fs::path(pw->pw_dir) / "Bilder" / "QuorvelleLibrary");
}

}  // namespace
}  // namespace qv::platform
