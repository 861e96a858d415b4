/*
 * Feeds sample user-dirs texts to the parser with a fixed home of /home/u and compares the
 * pictures folder it returns, or the lack of one, with the expected value.
 */
#include "platform/user_folders.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

TEST(UserFolders, PicturesFolderLineOfUserDirs) {
  const fs::path home = "/home/u";
  // An empty optional means that the text names no usable folder. When the key is repeated the
  // last line wins, so $HOME/a followed by $HOME/b gives /home/u/b.
  struct Case {
    const char* text;
    std::optional<fs::path> pictures;
  } cases[] = {
      {"XDG_PICTURES_DIR=\"$HOME/Bilder\"\n", "/home/u/Bilder"},
      {"XDG_PICTURES_DIR=\"$HOME/图片\"", "/home/u/图片"},
      {"XDG_PICTURES_DIR=\"/srv/pics/\"\n", "/srv/pics"},
      {"XDG_PICTURES_DIR=\"$HOME/\"\n", "/home/u"},  // the desktop's way to say "no such folder"
      {"XDG_PICTURES_DIR=\"$HOME\"\n", "/home/u"},
      {"  XDG_PICTURES_DIR = \"$HOME/Fotos\"\r\n", "/home/u/Fotos"},
      {"XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\"\"\n", "/home/u/My \"Pics\""},
      {"XDG_PICTURES_DIR=\"$HOME/a\"\nXDG_PICTURES_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"# XDG_PICTURES_DIR=\"$HOME/x\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=\"Pictures\"\n", std::nullopt},  // relative: not allowed
      {"XDG_PICTURES_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
      {"XDG_PICTURES_DIRS=\"$HOME/x\"\n", std::nullopt},
      {"XDG_PICTURES_DIR=$HOME/x\n", std::nullopt},
      {"", std::nullopt},
  };
  // The text is printed on a mismatch, since all cases share one assertion.
  for (const auto& c : cases) {
    EXPECT_EQ(pictures_dir_from_user_dirs(c.text, home), c.pictures) << c.text;
  }
}

}  // namespace
}  // namespace qv::platform
