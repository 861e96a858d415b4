/*
 * Checks how JSON text from a cloud model becomes a ProfileDraft. Small builders supply evidence
 * cards, a well-formed rule to alter, and a shortcut that dumps a JSON value and converts it for
 * folder F. The asset ids of the cards decide which references in the draft count: unknown ids are
 * dropped, and a rule or theme left without support is skipped, unless the caller allows
 * unsupported rules. The tests move from texts refused outright, through the smallest accepted
 * forms, to filtering, clamping and the limits on each list.
 */
#include "core/visual_profile/cloud_draft.h"

#include <gtest/gtest.h>

#include "common/providers.h"
#include "core/visual_profile/seed.h"
#include "support/unicode.h"

namespace qv::core::visual_profile {
namespace {

using test::visual::error_text;
using test::visual::repeat;

using nlohmann::json;

// The cards differ only in asset id; caption id, payload and source are the same for all, since
// the tests here turn on which ids are known.
std::vector<VisualEvidenceCard> cards_of(std::initializer_list<const char*> ids) {
  std::vector<VisualEvidenceCard> out;
  for (const char* id : ids)
    out.push_back(build_evidence_card(test::kProviders, id, "c", "{}", ""));
  return out;
}

// With the default cards only A and B are known, so Z and Q in the tests stand for unknown assets.
// A json value cannot hold a key twice or text after its end, so such cases call
// convert_cloud_draft directly with raw text.
Result<ProfileDraft> convert_draft(const json& draft, bool allow = false,
                                   std::vector<VisualEvidenceCard> cards = cards_of({"A", "B"})) {
  return convert_cloud_draft(draft.dump(), cards, "F", allow, real_clock());
}

json draft_rule(const char* category, const std::string& value = "暖光",
                const char* polarity = "must", json supporting = json::array({"A"})) {
  return {{"category", category},
          {"value", value},
          {"polarity", polarity},
          {"supportingAssetIds", std::move(supporting)}};
}

TEST(CloudDraft, ReadingRefusals) {
  // The version must be a JSON integer: "1", 1.0 and null are all refused. A draft with version 2
  // and a rule lacking its value gives the parse error, not the version error, so the whole text
  // is read before the version is judged.
  const std::pair<std::string, const char*> cases[] = {
      {"", "云端提炼结果无法解析: "},
      {R"({"schemaVersion":"1"})", "云端提炼结果无法解析: "},
      {R"({"schemaVersion":1.0})", "云端提炼结果无法解析: "},
      {R"({"schemaVersion":null})", "云端提炼结果无法解析: "},
      {R"({})", "云端提炼结果无法解析: "},
      {R"({"schemaVersion":1,"schemaVersion":1})", "云端提炼结果无法解析: "},
      {R"({"schemaVersion":1,"summary":null})", "云端提炼结果无法解析: "},
      {R"({"schemaVersion":1,"visualRules":[{"category":"light","value":"x","polarity":"must","confidence":"1"}]})",
       "云端提炼结果无法解析: "},
      {R"({"schemaVersion":2,"visualRules":[{"category":"light","polarity":"must"}]})",
       "云端提炼结果无法解析: "},
      {R"({"schemaVersion":1} {})", "云端提炼结果无法解析: "},
      {R"({"schemaVersion":2})", "云端提炼结果版本不支持: 2"},
      {R"({"schemaVersion":-3})", "云端提炼结果版本不支持: -3"},
  };
  for (const auto& [text, prefix] : cases) {
    auto r = convert_cloud_draft(text, {}, "F", false, real_clock());
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Other);
    EXPECT_TRUE(error_text(r.error()).starts_with(prefix))
        << text << " -> " << error_text(r.error());
  }
  // A 33rd conflict is never kept but must still be well-formed.
  json conflicts = json::array();
  for (int i = 0; i < 32; ++i)
    conflicts.push_back(
        {{"description", "d"}, {"sideA", {{"value", "a"}}}, {"sideB", {{"value", "b"}}}});
  // This entry has no sideB, which alone makes it malformed.
  conflicts.push_back({{"description", "d"}, {"sideA", {{"value", "a"}}}});
  EXPECT_FALSE(convert_draft({{"schemaVersion", 1}, {"conflicts", conflicts}}));
}

TEST(CloudDraft, MinimalDraftAndArrayForm) {
  // Only schemaVersion is required; unknown keys are ignored. With no summary given, one is
  // generated from the rule count, here 0.
  auto r = convert_cloud_draft(R"({"schemaVersion":1,"extra":{"x":null}})", {}, "F", false,
                               real_clock());
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->summary, "云端模型提炼；0 条视觉规则。");
  EXPECT_EQ(r->source_scope_hash, compute_source_scope_hash("F", {}));
  // In array form the fields go by position: version, summary, rules, and within the rule
  // category, value, polarity, confidence and supporting ids. The confidence of 2 is clamped to 1.
  auto arr = convert_cloud_draft(R"([1,"  总结  ",[["light","暖","must",2,["A"]]]])",
                                 cards_of({"A"}), "F", false, real_clock());
  ASSERT_TRUE(arr) << error_text(arr.error());
  EXPECT_EQ(arr->summary, "总结");
  ASSERT_EQ(arr->rules.size(), 1u);
  EXPECT_EQ(arr->rules[0].confidence, 1);
}

TEST(CloudDraft, RulesAreFilteredCheckedAndBounded) {
  json r1 = draft_rule("light", "  暖光  ");
  r1["confidence"] = 1.7;
  // Ids match exactly and repeats stay: "a" and "Z" are dropped, while both copies of "A" are
  // kept.
  r1["supportingAssetIds"] = {"A", "a", "A", "Z"};
  r1["opposingAssetIds"] = {"B", "Z"};
  json r2 = draft_rule("palette");
  r2["confidence"] = -0.2;
  // Its only supporting id is unknown, so the rule is skipped before its category is checked, and
  // the bad category raises no error.
  json unsupported = draft_rule("Bogus", "x", "must", {"Z"});
  auto d = convert_draft({{"schemaVersion", 1}, {"visualRules", {r1, unsupported, r2}}});
  ASSERT_TRUE(d) << error_text(d.error());
  ASSERT_EQ(d->rules.size(), 2u);
  EXPECT_EQ(d->rules[0].value, "暖光");
  EXPECT_EQ(d->rules[0].confidence, 1);
  EXPECT_EQ(d->rules[0].supporting_asset_ids, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(d->rules[0].opposing_asset_ids, (std::vector<std::string>{"B"}));
  EXPECT_EQ(d->rules[1].confidence, 0);
  EXPECT_FALSE(d->rules[0].confirmed_by_user);
  EXPECT_NE(d->rules[0].id, d->rules[1].id);

  // With unsupported rules allowed the bad one is checked, and a valid one is kept bare.
  auto checked = convert_draft({{"schemaVersion", 1}, {"visualRules", {unsupported}}}, true);
  EXPECT_EQ(error_text(checked.error()), "未知视觉类别：Bogus");
  // json::array() is spelled out because empty braces would make a null value, not an empty list.
  auto bare = convert_draft(
      {{"schemaVersion", 1}, {"visualRules", {draft_rule("light", "x", "must", json::array())}}},
      true);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->rules[0].supporting_asset_ids.empty());

  // The category is checked before the polarity, as "Light" with "Must" reports the category.
  // Category and polarity must match exactly, spaces and case included, while the value is trimmed
  // before its length is checked.
  const std::pair<json, const char*> refusals[] = {
      {draft_rule("Palette"), "未知视觉类别：Palette"},
      {draft_rule(" light"), "未知视觉类别： light"},
      {draft_rule("light", "x", "Must"), "未知规则强度：Must"},
      {draft_rule("Light", "x", "Must"), "未知视觉类别：Light"},
      {draft_rule("light", " \u3000 "), "规则内容需在 1–200 字之间"},
      {draft_rule("light", repeat("字", 201)), "规则内容需在 1–200 字之间"},
  };
  for (const auto& [bad, text] : refusals) {
    // A supported but invalid rule refuses the whole draft, even after a valid one.
    auto r = convert_draft({{"schemaVersion", 1}, {"visualRules", {r1, bad}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), text);
  }
  // The raw value is 202 characters long and passes because the limit of 200 applies after
  // trimming.
  auto spaced =
      convert_draft({{"schemaVersion", 1},
                     {"visualRules", {draft_rule("light", " " + repeat("字", 200) + " ")}}});
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->rules[0].value, repeat("字", 200));

  // Only the first 64 entries are looked at, however many of them are skipped.
  json many = json::array();
  for (int i = 0; i < 10; ++i) many.push_back(draft_rule("light", "x", "must", {"Z"}));
  for (int i = 10; i < 64; ++i) many.push_back(draft_rule("light"));
  // These six are supported and have an unknown category, so reading any of them would fail the
  // conversion. Success with 54 rules means 64 entries read, less the 10 skipped.
  for (int i = 64; i < 70; ++i) many.push_back(draft_rule("Bogus"));
  auto capped = convert_draft({{"schemaVersion", 1}, {"visualRules", many}});
  ASSERT_TRUE(capped) << error_text(capped.error());
  EXPECT_EQ(capped->rules.size(), 54u);
  EXPECT_EQ(capped->summary, "云端模型提炼；54 条视觉规则。");
}

TEST(CloudDraft, ThemesConflictsAndDirectionsAreBounded) {
  json themes = json::array();
  // Ten unsupported themes come first, yet 64 themes are still kept, t1 to t63 among them. Unlike
  // the rule limit, this one counts kept entries, not entries read.
  for (int i = 0; i < 10; ++i) themes.push_back({{"value", "none"}, {"supportingAssetIds", {"Z"}}});
  for (int i = 0; i < 70; ++i) {
    themes.push_back(
        {{"value", "t" + std::to_string(i)}, {"supportingAssetIds", {"B"}}, {"coverage", 3}});
  }
  // Index 10 is the first supported theme. Its value has 199 + 1 + 1 = 201 characters, so the cut
  // at 200 falls right after the space.
  themes[10]["value"] = repeat("长", 199) + " " + "尾";
  json conflicts = json::array();
  for (int i = 0; i < 40; ++i) {
    conflicts.push_back({{"description", "  " + repeat("d", 310)},
                         {"sideA", {{"value", "  a  "}, {"assetIds", {"Z"}}}},
                         {"sideB", {{"value", "b"}}}});
  }
  json directions = json::array();
  for (int i = 0; i < 5; ++i) {
    // Trimming comes before cutting: the label of one space and 130 letters ends as 120 letters.
    // Cutting first would leave only 119 after the trim.
    directions.push_back(
        {{"label", " " + repeat("l", 130)}, {"summary", "s"}, {"opposingAssetIds", {"A", "Q"}}});
  }
  auto d = convert_draft({{"schemaVersion", 1},
                          {"summary", " \u3000 "},
                          {"contentThemes", themes},
                          {"conflicts", conflicts},
                          {"candidateDirections", directions}});
  ASSERT_TRUE(d) << error_text(d.error());
  ASSERT_EQ(d->content_themes.size(), 64u);
  EXPECT_EQ(d->content_themes[0].value, repeat("长", 199) + " ");  // cut, not trimmed again
  EXPECT_EQ(d->content_themes[1].value, "t1");
  EXPECT_EQ(d->content_themes[63].value, "t63");
  EXPECT_EQ(d->content_themes[1].coverage, 1);
  ASSERT_EQ(d->conflicts.size(), 32u);
  EXPECT_EQ(text::scalar_count(d->conflicts[0].description), 300u);
  // A conflict's description is trimmed and cut to 300, but the value of a side keeps its spaces.
  // Its unknown asset id is still dropped.
  EXPECT_EQ(d->conflicts[0].side_a.value, "  a  ");
  EXPECT_TRUE(d->conflicts[0].side_a.asset_ids.empty());
  ASSERT_EQ(d->candidate_directions.size(), 3u);
  EXPECT_EQ(d->candidate_directions[0].label, repeat("l", 120));
  EXPECT_EQ(d->candidate_directions[0].opposing_asset_ids, std::vector<std::string>{"A"});
  // A summary of nothing but white space counts as missing, so the generated one takes its place.
  EXPECT_EQ(d->summary, "云端模型提炼；0 条视觉规则。");

  // Without cards no id is known, so every theme and rule loses its support and is skipped. The
  // conversion itself still succeeds.
  auto no_cards = convert_draft(
      {{"schemaVersion", 1}, {"contentThemes", themes}, {"visualRules", {draft_rule("light")}}},
      false, {});
  ASSERT_TRUE(no_cards);
  EXPECT_TRUE(no_cards->content_themes.empty());
  EXPECT_TRUE(no_cards->rules.empty());
  auto long_summary = convert_draft({{"schemaVersion", 1}, {"summary", " " + repeat("总", 400)}});
  EXPECT_EQ(long_summary->summary, repeat("总", 300));
}

}  // namespace
}  // namespace qv::core::visual_profile
