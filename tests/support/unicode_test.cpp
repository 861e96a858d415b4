#include "support/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat_fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

TEST(Utf8Repair, OneReplacementPerMaximalInvalidSubpart) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"中文 é 😀", "中文 é 😀"},
      {"", ""},
      // The Unicode standard's worked example for maximal subparts.
      {"a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + repeat_fffd(3) + "b" + kFffd + "c" + repeat_fffd(2) + "d"},
      {"Hello \xF0\x90\x80World", "Hello " + kFffd + "World"},  // truncated 4-byte form
      {"\xED\xA0\x80", repeat_fffd(3)},                         // encoded surrogate D800
      {"\xED\xBF\xBF", repeat_fffd(3)},                         // encoded surrogate DFFF
      {"\xC0\xAF", repeat_fffd(2)},                             // overlong "/"
      {"\xE0\x80\xAF", repeat_fffd(3)},                         // overlong, three bytes
      {"\xF4\x90\x80\x80", repeat_fffd(4)},                     // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", repeat_fffd(5)},                 // five-byte form
      {"\xFF\xFE", repeat_fffd(2)},
      {"x\xE1\x80", "x" + kFffd},  // truncated at the end
      {"\xC3", kFffd},
      {"\xC3(", kFffd + "("},                    // a lead byte followed by ASCII keeps the ASCII
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF itself is valid
      {"\xEE\x80\x80", "\xEE\x80\x80"},          // U+E000 just after the surrogates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8_lossy(c.input))) << c.input;
  }
}

// Long ASCII runs are skipped in blocks; whatever follows or interrupts them, at any offset
// within a block or at its edge, is still read character by character.
TEST(Utf8Repair, CharactersAnywhereInLongAsciiRunsAreChecked) {
  struct Case {
    std::string piece;
    bool valid;
  };
  const Case cases[] = {{"\x80", false},
                        {"\xC3", false},
                        {"\xED\xA0\x80", false},
                        {"\xC3\xA9", true},
                        {"\xE4\xB8\xAD", true},
                        {"\xF0\x9F\x98\x80", true},
                        {"\xF4\x90\x80\x80", false}};
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 20u}) {
        const std::string text = std::string(before, 'a') + c.piece + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " " << after;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
}

TEST(WhiteSpace, TrimAndSplitFollowTheWhiteSpaceProperty) {
  // U+3000 ideographic space, U+00A0 no-break space, U+0085 next line and U+2029 paragraph
  // separator are White_Space; U+200B zero-width space and U+FEFF are not.
  const std::string ideo = "\xE3\x80\x80", nbsp = "\xC2\xA0", nel = "\xC2\x85",
                    para = "\xE2\x80\xA9", zwsp = "\xE2\x80\x8B", bom = "\xEF\xBB\xBF";
  EXPECT_EQ(trim_white_space(ideo + " \t标签 a" + nbsp + nel + "\n" + para), "标签 a");
  EXPECT_EQ(trim_white_space(zwsp + "x" + bom), zwsp + "x" + bom);
  EXPECT_EQ(trim_start_white_space("  a  "), "a  ");
  EXPECT_EQ(trim_end_white_space("  a  "), "  a");
  EXPECT_EQ(trim_white_space(" \r\n\v\f "), "");
  // Trimming works on scalar values: a combining mark is content, the space before it goes.
  EXPECT_EQ(trim_white_space(" \xCC\x81 "), "\xCC\x81");
  // Invalid bytes are content, not space, and are never cut into.
  EXPECT_EQ(trim_white_space(" \xC3\xA9\xA9 "), "\xC3\xA9\xA9");
  EXPECT_EQ(trim_white_space(" \xA0 "), "\xA0");

  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(ideo + nbsp + "\t"));
  EXPECT_FALSE(is_blank(zwsp));

  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("  a" + ideo + ideo + "b\tc" + nbsp), (V{"a", "b", "c"}));
  EXPECT_EQ(split_white_space("one"), (V{"one"}));
  EXPECT_EQ(split_white_space(" \n "), V{});
  EXPECT_EQ(split_white_space("a" + zwsp + "b c"), (V{"a" + zwsp + "b", "c"}));
}

TEST(Counting, ScalarsUtf16UnitsAndTruncation) {
  struct Case {
    std::string text;
    std::size_t scalars;
    std::size_t utf16;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"中文", 2, 2},
      {"😀", 1, 2},              // outside the BMP: one scalar, a surrogate pair
      {"e\xCC\x81", 2, 2},      // e + combining acute
      {"👍🏽", 2, 4},       // emoji + skin tone modifier
      {"\xED\xA0\x80", 3, 3},   // an encoded surrogate is three replacement characters
      {"a\xF0\x9F\x98", 2, 2},  // truncated emoji: one replacement
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalar_count(c.text), c.scalars) << c.text;
    EXPECT_EQ(utf16_length(c.text), c.utf16) << c.text;
  }

  const std::string mixed = "a😀中e\xCC\x81";
  EXPECT_EQ(truncate_scalars(mixed, 0), "");
  EXPECT_EQ(truncate_scalars(mixed, 1), "a");
  EXPECT_EQ(truncate_scalars(mixed, 2), "a😀");
  EXPECT_EQ(truncate_scalars(mixed, 4), "a😀中e");  // counts scalars, so the mark goes
  EXPECT_EQ(truncate_scalars(mixed, 5), mixed);
  EXPECT_EQ(truncate_scalars(mixed, 99), mixed);
  EXPECT_EQ(truncate_scalars("\xF0\x9F\x98z", 1), "\xF0\x9F\x98");  // invalid part kept whole
}

TEST(LowerCase, FullMappingOfTheRootLocale) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"İ", "i\xCC\x87"},  // one character becomes two
      {"İSTANBUL", "i\xCC\x87stanbul"},
      {"I", "i"},      // no Turkish dotless i in the root locale
      {"ΣΑΣ", "σας"},  // final sigma at the end of a word
      {"ΣΑΣ ΟΔΟΣ.", "σας οδος."},
      {"Σ", "σ"},  // a lone sigma is not final
      {"ẞ", "ß"},
      {"Ǆ", "ǆ"},
      {"A\xCC\x81", "a\xCC\x81"},  // combining marks pass through
      {"ÀÉÎ中文Ж", "àéî中文ж"},
      {"Ａ", "ａ"},  // full-width
      {"X\xFFY", "x" + kFffd + "y"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace qv::text
