// The start request's types as the start command reads them, and the three checks of a start.
#include "core/agent_runs/start_request.h"

#include <gtest/gtest.h>

#include "common/error_text.h"
#include "support/json_read.h"

namespace qv::core::agent_runs {
namespace {

using test::error_text;
using Refs = std::vector<CloudAgentReferenceRequest>;

const std::optional<std::string> no_token;

// Only the token varies, since the tests below depend on a reference's token and its position in
// the list.
CloudAgentReferenceRequest ref(std::optional<std::string> token) {
  return {.node_id = std::nullopt, .asset_id = "a", .prompt_token = std::move(token)};
}

// The tag is passed for its type alone. The literal is parsed by a throwing parser first, so
// malformed test text surfaces as an exception and is not mistaken for a message of the typed
// reader.
std::string read_error(auto tag, const char* text) {
  using T = decltype(tag);
  auto r = json::read_json<T>(nlohmann::json::parse(text));
  return r ? "<ok>" : r.error();
}

TEST(AgentRatio, TrimmedAndCheckedAgainstTheList) {
  EXPECT_EQ(*normalize_agent_ratio(" 16:9 \t"), "16:9");
  EXPECT_EQ(*normalize_agent_ratio("9:16"), "9:16");
  // The outer result is a success and the inner optional is empty: no ratio, or one of blanks
  // only, means "not chosen" and is no error.
  EXPECT_EQ(*normalize_agent_ratio(std::nullopt), std::nullopt);
  EXPECT_EQ(*normalize_agent_ratio("  "), std::nullopt);
  EXPECT_EQ(*normalize_agent_ratio(""), std::nullopt);
  // Blanks are trimmed only at the ends, so "1 : 1" does not match, and the whole text has to
  // match, so "1:1x" does not either.
  for (const char* bad : {"16:10", "1 : 1", "1:1x"}) {
    EXPECT_EQ(error_text(normalize_agent_ratio(bad)), "Agent 画面比例无效") << bad;
  }
}

TEST(AgentIntent, LengthCountsCharactersOfTheTrimmedPrompt) {
  const std::string msg = "Agent 意图须为 1–4000 个字符";
  // The ideographic space U+3000 counts as a blank too, which leaves an empty prompt.
  EXPECT_EQ(error_text(validate_agent_intent(" \n\u3000", {})), msg);
  std::string wide;
  // 4000 characters make 16000 bytes, so this passes only if characters are counted. The four
  // blanks added around it are trimmed before the count.
  for (int i = 0; i < 4000; ++i) wide += "\U0001F600";  // four bytes each
  EXPECT_EQ(*validate_agent_intent("  " + wide + "  ", {}), wide);
  EXPECT_EQ(error_text(validate_agent_intent(wide + "x", {})), msg);
}

TEST(AgentIntent, TokensBecomeTheirPositionLongestFirst) {
  struct Case {
    const char* prompt;
    Refs refs;
    const char* want;
  };
  // In the first case " @@狗" is trimmed and loses its leading "@"s, so it matches "@狗" as the
  // second reference. In the second case "@cats" has to go before "@cat", or the text would become
  // "@图1s and @图1". When two references share a token, the earlier position wins.
  const Case cases[] = {
      {"  把 @猫 放在 @狗 旁边 ",
       {ref("猫"), ref(" @@狗"), ref(no_token)},
       "把 @图1 放在 @图2 旁边"},
      {"@cats and @cat", {ref("@cat"), ref("cats")}, "@图2 and @图1"},
      {"@猫 和 @猫", {ref("猫"), ref("猫")}, "@图1 和 @图1"},
      // A token of only "@"s or blanks gives no pair; a token without "@" in the prompt stays.
      {"@x 猫", {ref("@@"), ref(" "), ref("猫")}, "@x 猫"},
      // The third reference still counts for numbering.
      {"@c", {ref(no_token), ref(no_token), ref("c")}, "@图3"},
      // Replacements are not scanned again by later, shorter tokens.
      {"@ab @a", {ref("a"), ref("ab")}, "@图2 @图1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*validate_agent_intent(c.prompt, c.refs), c.want) << c.prompt;
  }
}

// The background comes last with a default, so most rows below name only the fields they test.
HtmlLayoutOptions options(std::uint32_t w, std::uint32_t h, std::uint8_t scale, std::string mode,
                          std::optional<std::uint32_t> slice, std::optional<std::uint32_t> overlap,
                          std::string background = "opaque") {
  return {w, h, scale, std::move(mode), slice, overlap, std::move(background)};
}

TEST(HtmlLayoutOptionsCheck, RulesInOrder) {
  // One message per kind of refusal, declared in the order in which the checks are made.
  const std::string ok = "<ok>", viewport = "HTML 排版视口或背景参数无效",
                    no_slice = "切片模式必须设置切片高度", slices = "HTML 排版切片参数无效",
                    not_slices = "非切片模式不能设置切片参数", mode = "HTML 排版截图模式无效";
  struct Case {
    HtmlLayoutOptions o;
    std::string want;
  };
  // Rows sit on both sides of each limit: width 320 to 2400, height 240 to 4000, scale 1 or 2,
  // slice height 200 to 4000. The overlap must be below the slice height (199 of 200 passes, 200
  // does not) and at most 200 (201 of 4000 fails). The row with width 100 and mode "poster" breaks
  // two rules and shows that the viewport is judged before the mode.
  const Case cases[] = {
      {options(900, 700, 1, "full_page_and_slices", 900, 0), ok},
      {default_text_rewrite_options(), ok},
      {options(320, 240, 1, "viewport", {}, {}), ok},
      {options(2400, 4000, 2, "full_page", {}, {}, "transparent"), ok},
      {options(319, 700, 1, "full_page", {}, {}), viewport},
      {options(2401, 700, 1, "full_page", {}, {}), viewport},
      {options(900, 239, 1, "full_page", {}, {}), viewport},
      {options(900, 4001, 1, "full_page", {}, {}), viewport},
      {options(900, 700, 0, "full_page", {}, {}), viewport},
      {options(900, 700, 3, "full_page", {}, {}), viewport},
      {options(900, 700, 1, "full_page", {}, {}, "Opaque"), viewport},
      {options(900, 700, 1, "full_page", {}, {}, "white"), viewport},
      {options(100, 700, 1, "poster", {}, {}), viewport},
      {options(900, 700, 1, "full_page_and_slices", {}, 10), no_slice},
      {options(900, 700, 1, "full_page_and_slices", 200, 199), ok},
      {options(900, 700, 1, "full_page_and_slices", 200, 200), slices},
      {options(900, 700, 1, "full_page_and_slices", 4000, 200), ok},
      {options(900, 700, 1, "full_page_and_slices", 4000, 201), slices},
      {options(900, 700, 1, "full_page_and_slices", 4001, {}), slices},
      {options(900, 700, 1, "full_page_and_slices", 199, {}), slices},
      {options(900, 700, 1, "full_page_and_slices", 300, {}), ok},
      {options(900, 700, 1, "viewport", {}, 0), not_slices},
      {options(900, 700, 1, "full_page", 900, {}), not_slices},
      {options(900, 700, 1, "Full_page", {}, {}), mode},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = validate_html_layout_options(cases[i].o);
    EXPECT_EQ(error_text(r), cases[i].want) << i;
    // Accepted options come back unchanged, with nothing filled in or adjusted.
    if (r) EXPECT_EQ(*r, cases[i].o);
  }
}

TEST(StartRequestTypes, ReadAsObjectsOrArraysWithExactMessages) {
  EXPECT_EQ(read_error(AgentTextRewrite{}, R"({"source":"x"})"), "<ok>");
  // A struct may also be written as an array of its members in declaration order.
  EXPECT_EQ(read_error(AgentTextRewrite{}, R"(["x"])"), "<ok>");
  // This type refuses unknown members, while the layout options and the preference capsule below
  // let them pass.
  EXPECT_EQ(read_error(AgentTextRewrite{}, R"({"source":"x","lang":"en"})"),
            "unknown field `lang`, expected `source`");
  EXPECT_EQ(read_error(AgentTextRewrite{}, R"([])"),
            "invalid length 0, expected struct AgentTextRewrite with 1 element");
  EXPECT_EQ(read_error(AgentTextRewrite{}, R"(3)"),
            "invalid type: integer `3`, expected struct AgentTextRewrite");

  // Both slice members are left out here, and the extra member is ignored.
  const char* html = R"({"viewportWidth":900,"viewportHeight":700,"deviceScaleFactor":1,
      "captureMode":"full_page","background":"opaque","extra":true})";
  EXPECT_EQ(read_error(HtmlLayoutOptions{}, html), "<ok>");
  // The scale is a whole number, so 1.5 is refused. The wording of that message is left open, and
  // only the refusal is checked.
  EXPECT_NE(read_error(HtmlLayoutOptions{}, R"({"viewportWidth":900,"viewportHeight":700,
      "deviceScaleFactor":1.5,"captureMode":"full_page","background":"opaque"})"),
            "<ok>");
  // The array form has no names to tell members apart, so an unset slice value must hold its place
  // as null.
  EXPECT_EQ(read_error(HtmlLayoutOptions{}, R"([900,700,1,"full_page",null,null,"opaque"])"),
            "<ok>");
  EXPECT_EQ(read_error(HtmlLayoutOptions{}, R"([900])"),
            "invalid length 1, expected struct HtmlLayoutOptions with 7 elements");

  EXPECT_EQ(read_error(Refs{}, R"([{"assetId":"a"},{"assetId":"b","nodeId":null}])"), "<ok>");
  EXPECT_EQ(read_error(Refs{}, R"([{"nodeId":"n"}])"), "missing field `assetId`");
  // The prompt token may be left out of an object, but the array form needs all three places even
  // when the last is optional.
  EXPECT_EQ(read_error(Refs{}, R"([[null,"a"]])"),
            "invalid length 2, expected struct CloudAgentReferenceRequest with 3 elements");
  // Null is not read as an empty list.
  EXPECT_NE(read_error(Refs{}, "null"), "<ok>");

  EXPECT_EQ(read_error(PreferenceCapsule{}, R"([1])"),
            "invalid length 1, expected struct PreferenceCapsule with 7 elements");
  EXPECT_EQ(read_error(PreferenceCapsule{}, R"({"schemaVersion":1,"scope":{},"preferred":[],
      "avoid":[],"workflow":[],"generatedAt":"g","expiresAt":"e","anything":[1]})"),
            "<ok>");
}

}  // namespace
}  // namespace qv::core::agent_runs
