#include "core/records/auto_name_reply.h"

#include <gtest/gtest.h>

namespace qv::core::records {
namespace {

TEST(AutoNameReply, NameFromOneLine) {
  struct Case {
    std::string line;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"命名：海边日落", "海边日落"},
      {"名称：「小猫」", "小猫"},
      {"名称： 小猫。", "小猫"},
      {"Name：猫咪", "猫咪"},
      {"name:  tabby ", "tabby"},
      // Wrappers go before closing punctuation, so a bracket before a full stop stays.
      {"「猫咪」。", "猫咪」"},
      {"「猫咪」", "猫咪"},
      {"  **《标题》**  ", "标题"},
      {"海边日落...", "海边日落"},
      // A label is removed once, and only in its own letter case.
      {"命名：命名：猫", "命名：猫"},
      {"NAME: 猫", "NAME: 猫"},
      // Eight characters, the inner space counted, then trimmed again.
      {"Sunset over the sea", "Sunset o"},
      {"一二三四五六七八九", "一二三四五六七八"},
      {"一二三四五六七 八", "一二三四五六七"},
      // Unicode white space (ideographic space, no-break space) is trimmed like ASCII.
      {"\u3000海边\u3000", "海边"},
      {"\u00a0名字：\u00a0猫\u00a0", "猫"},
      {"name:", std::nullopt},
      {"。！？", std::nullopt},
      {"标题：  「」", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_auto_name_reply(c.line), c.name) << c.line;
  }
}

TEST(AutoNameReply, SplitIntoNameAndDescription) {
  struct Case {
    std::string text;
    AutoNameReply reply;
  };
  const std::vector<Case> cases = {
      {"名称：「小猫」\n一只在窗台上的小猫。", {"小猫", "一只在窗台上的小猫。"}},
      {"海边日落", {"海边日落", ""}},
      {"命名：\n金色的海面", {std::nullopt, "金色的海面"}},
      {"  \r\n海边\r\n  第一行\n第二行  \r\n", {"海边", "第一行\n第二行"}},
      // Blank lines in front are trimmed away with the rest, so the text is its own name.
      {"\n\n描述", {"描述", ""}},
      {"", {std::nullopt, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_auto_name_reply(c.text), c.reply) << c.text;
  }
}

TEST(AutoNameReply, CategoryBlockIsCutOnlyWhenClosed) {
  struct Case {
    std::string answer;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"[[CAT: 风景, 人像]]\n海边日落\n金色的海面", "海边日落\n金色的海面"},
      {"海边日落\n描述\n[[CAT: 风景]]\n", "海边日落\n描述"},
      {"海边日落\n[[CAT: 风景", "海边日落\n[[CAT: 风景"},
      {"a]] [[CAT: x", "a]] [[CAT: x"},
      {"[[CAT: a]] b [[CAT: c]]", "b [[CAT: c]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_category_block(c.answer), c.cleaned) << c.answer;
  }
}

TEST(AutoNameReply, InstructionFromTheConfiguredPrompt) {
  std::string spaced;  // the category variant with its spaces removed and line breaks added
  for (char ch : std::string(kCategoryNamingPrompt)) {
    if (ch != ' ') spaced += ch;
    if (ch == ':') spaced += "\n\t";
  }
  std::string altered(kCategoryNamingPrompt);
  altered.replace(altered.find("最多 2 个"), std::string_view("最多 2 个").size(), "最多 3 个");
  std::string altered_sent = altered;
  altered_sent.erase(altered_sent.find("{vocab}"), 7);

  struct Case {
    std::string configured;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"", std::string(kDefaultNamingPrompt)},
      {" \n\u3000", std::string(kDefaultNamingPrompt)},
      {std::string(kCategoryNamingPrompt), std::string(kDefaultNamingPrompt)},
      {spaced, std::string(kDefaultNamingPrompt)},
      {"  给它取名 {vocab} 吧{vocab}\n", "给它取名  吧"},
      {altered, altered_sent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_naming_instruction(c.configured), c.sent) << c.configured;
  }
  EXPECT_EQ(strip_whitespace(" a\u3000b\n\u00a0c "), "abc");
}

TEST(AutoNameReply, TextNamingSendsTheFirst2000CharactersAfterThePrompt) {
  std::string source = "  ";
  for (int i = 0; i < 3000; ++i) source += "字";
  const std::string message = text_naming_message(source + "\n");
  std::string expected(kTextNamingPrompt);
  expected += "\n\n";
  for (int i = 0; i < 2000; ++i) expected += "字";
  EXPECT_EQ(message, expected);
}

}  // namespace
}  // namespace qv::core::records
