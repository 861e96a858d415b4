#include "support/paths_text.h"

#include <gtest/gtest.h>

namespace qv::text {
namespace {

TEST(NormalizePathText, SeparatorsVerbatimPrefixesAndCase) {
  struct Case {
    std::string input;
    std::string key;
  };
  const Case cases[] = {
      {R"(\\?\C:\Lib)", "C:/Lib"},
      {R"(\\?\UNC\S\T\x.png)", "//S/T/x.png"},
      {R"(\\S\T\x.png)", "//S/T/x.png"},  // same key as the verbatim UNC form above
      {"/home/u/Photos/IMG_01.JPG", "/home/u/Photos/IMG_01.JPG"},  // case is kept
      {"/home/u/收集箱\\a.jpg", "/home/u/收集箱/a.jpg"},
      {"//?/UNC/", "//"},
      {"//?/", ""},
      {"//?/UNC", "UNC"},  // too short for the UNC form: only the verbatim prefix goes
      {"/a/\xFF\xFE/b", "/a/\xEF\xBF\xBD\xEF\xBF\xBD/b"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path_text(c.input), c.key) << c.input;
  }
  // Two files that differ only in case stay two files.
  EXPECT_NE(normalize_path_text("/x/A.png"), normalize_path_text("/x/a.png"));
}

}  // namespace
}  // namespace qv::text
