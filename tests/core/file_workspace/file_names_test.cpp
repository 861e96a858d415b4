#include "core/file_workspace/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::core::file_workspace {
namespace {

TEST(SanitizeFileName, MakesTypedNamesSafeFileNames) {
  const std::string sixty_four(64, 'x');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"cat", "cat"},
      {"猫咪 照片", "猫咪 照片"},
      // Path separators, wildcards and quotes of any system.
      {R"(a/b\c:d*e?f<g>h|i"j)", "a_b_c_d_e_f_g_h_i_j"},
      // Control characters of all three ranges, including a line break inside a name.
      {"line\nbreak", "line_break"},
      {std::string("nul\0x", 5), "nul_x"},
      {"del\x7f"
       "c1\xc2\x85"
       "end\xc2\x9f",
       "del_c1_end_"},
      {"\xc2\xa0nbsp-ok", "nbsp-ok"},  // U+00A0 is white space, not a control
      // Trimmed, then trailing dots and spaces dropped; what is left may be nothing.
      {"  spaced  ", "spaced"},
      {"report. . .", "report"},
      {"\u3000全角空格\u3000", "全角空格"},
      {"", "图片"},
      {" .. ", "图片"},
      {"\t", "_"},  // a control character is replaced before trimming, so it stays
      // 64 characters at most, counted in characters, not bytes.
      {sixty_four + "tail", sixty_four},
      {std::string(30, 'a') + std::string(40, 'b'), std::string(30, 'a') + std::string(34, 'b')},
      {"字" + std::string(70, 'z'), "字" + std::string(63, 'z')},
      // Reserved device names, by the part before the first dot, in any letter case.
      {"CON", "CON_图片"},
      {"con", "con_图片"},
      {"Aux.backup", "Aux.backup_图片"},
      {"com1", "com1_图片"},
      {"LPT9", "LPT9_图片"},
      {"COM0", "COM0"},
      {"LPT10", "LPT10"},
      {"CONSOLE", "CONSOLE"},
      {"my con", "my con"},
      // Broken UTF-8 comes out as the replacement character.
      {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.text, "图片"), c.want) << c.text;
  }
}

TEST(SanitizeFileName, FallbackIsUsedAsGivenOrCutForReservedNames) {
  EXPECT_EQ(sanitize_file_name("", "un/safe fallback"), "un/safe fallback");
  EXPECT_EQ(sanitize_file_name("nul", "abcdefgh"), "nul_abcdef");
  EXPECT_EQ(sanitize_file_name("PRN", "预览图片文件名称"), "PRN_预览图片文件");
  EXPECT_EQ(sanitize_file_name("PRN", ""), "PRN_");
}

TEST(SanitizeFileName, CleansTrimsCutsAndAvoidsDeviceNames) {
  const std::string sixty_four(64, 'x');
  const std::string cjk_70 = [] {
    std::string s;
    for (int i = 0; i < 70; ++i) s += "霞";
    return s;
  }();
  const struct {
    std::string in, out;
  } cases[] = {
      {"a/b\\c:d*e?f<g>h|i\"j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("tab\there\x7f") + "\xc2\x85" + "end", "tab_here__end"},
      {"  \u3000sunset\u00a0 ", "sunset"},
      {"name. . ", "name"},
      {" . . ", "FALLBACK-ID"},
      {"", "FALLBACK-ID"},
      {sixty_four + "yz", sixty_four},
      {cjk_70, cjk_70.substr(0, 64 * 3)},
      {"con", "con_FALLBA"},
      {"CON.tar.gz", "CON.tar.gz_FALLBA"},
      {"Lpt9", "Lpt9_FALLBA"},
      {"com1.txt", "com1.txt_FALLBA"},
      {"com0", "com0"},
      {"console", "console"},
      {"COM10", "COM10"},
      {".hidden", ".hidden"},
      {std::string("bad\xff") + "byte",
       "bad\xef\xbf\xbd"
       "byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.in, "FALLBACK-ID"), c.out) << c.in;
  }
  // The fallback comes back unchanged, even when it would not pass itself.
  EXPECT_EQ(sanitize_file_name("..", "a/b"), "a/b");
}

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
