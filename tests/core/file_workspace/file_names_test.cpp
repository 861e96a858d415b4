#include "core/file_workspace/file_names.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::core::file_workspace {
namespace {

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

}  // namespace
}  // namespace qv::core::file_workspace
