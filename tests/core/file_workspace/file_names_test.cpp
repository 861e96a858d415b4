#include "core/file_workspace/file_names.h"

#include <gtest/gtest.h>

namespace qv::core::file_workspace {
namespace {

TEST(SanitizeFileName, MakesAnyTextASafeFileName) {
  const std::string long_name(70, 'x');
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"poster", "poster"},
      {"a/b\\c:d*e?f<g>h|i\"j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\x7F"
       "and\xC2\x85"
       "next",
       "tab_here_and_next"},
      {"  \u3000spaced\u3000  ", "spaced"},
      {"dots...  . ", "dots"},
      {"...", "fallback"},
      {"", "fallback"},
      {" \u3000 ", "fallback"},
      {" \t ", "_"},  // control characters are replaced before trimming
      {long_name, std::string(64, 'x')},
      {"CON", "CON_fallba"},
      {"con.txt", "con.txt_fallba"},
      {"Lpt9.draft.png", "Lpt9.draft.png_fallba"},
      {"COM0", "COM0"},
      {"CONSOLE", "CONSOLE"},
      {"图片\u00A0名", "图片\u00A0名"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.name, "fallback"), c.expected) << c.name;
  }
  EXPECT_EQ(sanitize_file_name("nul", "素材01234567"), "nul_素材0123");
}

}  // namespace
}  // namespace qv::core::file_workspace
