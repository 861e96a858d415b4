/*
 * Checks the font queries in two ways. Hand-built name tables go straight to
 * postscript_name_from_table, which covers precedence and malformed data without needing a font
 * file. The queries about installed fonts are compared with what fontconfig's command-line tools
 * report, and those tests skip when fc-list or fc-match is missing. The last test pins the limits
 * on a request for PostScript names.
 */
#include "platform/fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "common/child_output.h"
#include "common/error_text.h"

namespace qv::platform {
namespace {

// An OpenType "name" table: records of (platform, encoding, language, name id, text bytes).
struct NameRecord {
  std::uint16_t platform, encoding, language, name_id;
  std::string bytes;
};
// Lays out a six-byte header, twelve bytes for each record, then the texts one after another. A
// nonzero offset_past_end replaces the text offset in each record, which makes the records point
// outside the table; zero means the true offsets.
std::vector<std::uint8_t> name_table(const std::vector<NameRecord>& records,
                                     std::uint16_t offset_past_end = 0) {
  std::vector<std::uint8_t> t;
  // Numbers in OpenType tables are big-endian, so the high byte goes first.
  auto u16 = [&](std::size_t v) {
    t.push_back(static_cast<std::uint8_t>(v >> 8));
    t.push_back(static_cast<std::uint8_t>(v & 0xFF));
  };
  u16(0);
  u16(records.size());
  // The texts start right behind the records: with two records that is 6 + 24 = 30.
  u16(6 + 12 * records.size());
  std::string storage;
  for (const auto& r : records) {
    u16(r.platform), u16(r.encoding), u16(r.language), u16(r.name_id), u16(r.bytes.size());
    // Text offsets count from the start of the text area, so the current size of storage is the
    // offset of the text appended next.
    u16(offset_past_end != 0 ? offset_past_end : storage.size());
    storage += r.bytes;
  }
  t.insert(t.end(), storage.begin(), storage.end());
  return t;
}
std::string utf16be(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

TEST(FontNameTable, ThePostScriptNameRecords) {
  using R = NameRecord;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> table;
    std::optional<std::string> name;
  };
  // The Windows en-US record wins even with a Mac record after it. Without one, the later usable
  // record wins, so Mac-Name beats the Chinese Windows record before it. The last row is shorter
  // than the six-byte header.
  const std::vector<Case> cases = {
      {"Windows en-US beats Mac",
       name_table({R{1, 0, 0, 6, "Mac-Name"}, R{3, 1, 0x0409, 6, utf16be(u"Win-Name")},
                   R{1, 0, 0, 6, "Later-Mac"}}),
       "Win-Name"},
      {"Mac only", name_table({R{1, 0, 0, 1, "Family"}, R{1, 0, 0, 6, "Mac-Only"}}), "Mac-Only"},
      {"last candidate wins",
       name_table({R{3, 1, 0x0804, 6, utf16be(u"Zh-Name")}, R{1, 0, 0, 6, "Mac-Name"}}),
       "Mac-Name"},
      {"Unicode platform, odd byte dropped", name_table({R{0, 3, 0, 6, utf16be(u"Uni") + "x"}}),
       "Uni"},
      {"record past the end", name_table({R{1, 0, 0, 6, "Name"}}, 200), std::nullopt},
      {"unpaired surrogate", name_table({R{3, 1, 0x0409, 6, utf16be(u"\xD800")}}), std::nullopt},
      {"invalid UTF-8 on Mac", name_table({R{1, 0, 0, 6, "\xFF\xFE"}}), std::nullopt},
      {"no name id 6", name_table({R{3, 1, 0x0409, 4, utf16be(u"Full")}}), std::nullopt},
      {"no records", name_table({}), std::nullopt},
      {"five bytes", {0, 0, 0, 1, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postscript_name_from_table(c.table), c.name) << c.what;
  }
  // A record count beyond the table: stops at the first record that does not fit.
  auto cut = name_table({R{1, 0, 0, 6, "A"}});
  // Byte 3 is the low byte of the record count, so the table now claims nine records and holds
  // one. The first 18 bytes end just after that record, leaving its text outside; the first 17 cut
  // into the record itself.
  cut[3] = 9;
  EXPECT_EQ(postscript_name_from_table(std::span(cut).first(6 + 12)), std::nullopt);
  EXPECT_EQ(postscript_name_from_table(std::span(cut).first(6 + 11)), std::nullopt);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Fonts, FamiliesAsFontconfigListsThem) {
  if (!test::have_program("fc-list")) GTEST_SKIP() << "fc-list missing";
  auto families = enumerate_font_families();
  ASSERT_TRUE(families) << test::error_text(families);
  std::set<std::string> expected;
  for (const auto& line : split_lines(test::run_program("fc-list", {":", "family"}))) {
    std::string name;
    // The loop runs one step past the last character so that the final name of the line is stored
    // too. A bare comma ends a name, while a backslash makes the next character part of it: A\-B,C
    // gives A-B and C.
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == ',') {
        if (!name.empty() && name[0] != '@') expected.insert(name);
        name.clear();
      } else if (line[i] == '\\' && i + 1 < line.size()) {
        name.push_back(line[++i]);
      } else {
        name.push_back(line[i]);
      }
    }
  }
  // The set removes duplicates and sorts by bytes, so the families must come back in that same
  // order.
  EXPECT_EQ(*families, std::vector<std::string>(expected.begin(), expected.end()));
  EXPECT_TRUE(std::ranges::is_sorted(*families));
}

TEST(Fonts, PostScriptNamesOfInstalledFamilies) {
  if (!test::have_program("fc-match")) GTEST_SKIP() << "fontconfig tools missing";
  auto families = enumerate_font_families();
  ASSERT_TRUE(families);
  ASSERT_FALSE(families->empty()) << "no fonts installed";
  std::vector<std::string> asked;
  for (const auto& f : *families) {
    // Sixteen names leave room for the lower-case one added below, which makes 17, the largest
    // request accepted.
    if (asked.size() < 16 && !f.empty()) asked.push_back(f);
  }
  std::string lower = asked[0];
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != asked[0]) asked.push_back(lower);  // case differs: not installed under that name
  auto names = font_postscript_names(asked);
  ASSERT_TRUE(names) << test::error_text(names);
  for (const auto& family : asked) {
    const std::string file =
        test::run_program("fc-match", {family + ":weight=80:slant=0", "--format", "%{file}"});
    // fc-match answers with a substitute when it lacks a family, so the matched family is checked
    // before the name taken from its file means anything.
    const std::string matched =
        test::run_program("fc-match", {family + ":weight=80:slant=0", "--format", "%{family}"});
    const std::string expected =
        test::run_program("fc-scan", {"--format", "%{postscriptname}", file});
    // binary_search relies on the families being sorted. An installed family may lack a PostScript
    // name, but the check after the loop wants at least one name overall.
    const bool installed = std::ranges::binary_search(*families, family);
    if (!installed) {
      EXPECT_FALSE(names->contains(family)) << family;
    } else if (names->contains(family)) {
      EXPECT_NE(matched.find(family), std::string::npos) << family;
      // fc-scan lists every face of a collection; the regular face is among them.
      EXPECT_NE(expected.find(names->at(family)), std::string::npos) << family << " " << file;
    }
  }
  EXPECT_FALSE(names->empty());
}

// Up to 17 names of up to 256 bytes are accepted. One name of 257 bytes refuses the whole request,
// even beside a valid one, while an empty request succeeds with an empty result.
TEST(Fonts, RequestLimits) {
  EXPECT_TRUE(font_postscript_names(std::vector<std::string>(17, "x")));
  EXPECT_EQ(test::error_text(font_postscript_names(std::vector<std::string>(18, "x"))),
            "导出字体参数无效");
  EXPECT_EQ(test::error_text(font_postscript_names({"ok", std::string(257, 'f')})),
            "导出字体参数无效");
  EXPECT_TRUE(font_postscript_names({std::string(256, 'f')}));
  auto none = font_postscript_names({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qv::platform
