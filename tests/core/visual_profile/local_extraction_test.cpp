/*
 * Tests profile extraction without a cloud model, at two levels. The LocalDraft tests hand-build
 * evidence cards and check how shares of equal values become rules, conflicts, themes and
 * candidate directions. The ExtractTest cases start from pictures and captions in a test library
 * and follow the whole path: latest captions, minimum count, privacy check, then a saved version
 * with its asset links. A refusal on that path must leave the profile table empty. Preview is
 * checked apart, since it counts pictures by stricter rules than extraction does.
 */
#include "core/visual_profile/local_extraction.h"

#include <gtest/gtest.h>

#include "common/providers.h"
#include "common/test_library.h"
#include "core/visual_profile/seed.h"
#include "support/clock.h"

namespace qv::core::visual_profile {
namespace {

using test::visual::error_text;

using test::visual::caption;
using test::visual::folder;
using test::visual::picture;

// The hash is the same for every card because the draft tests compare values and asset ids only.
VisualEvidenceCard dims_card(const std::string& asset, std::map<std::string, std::string> dims,
                             std::vector<EvidenceSection> sections = {}) {
  VisualEvidenceCard c;
  c.asset_id = asset;
  c.caption_id = "c-" + asset;
  c.caption_hash = "h";
  c.dimensions = std::move(dims);
  c.sections = std::move(sections);
  return c;
}

// Asset ids follow position, so the first value belongs to A and the fifth to E. Expected id lists
// below can be read straight off the value lists.
std::vector<VisualEvidenceCard> light_cards(const std::vector<std::string>& values) {
  std::vector<VisualEvidenceCard> out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out.push_back(dims_card(std::string(1, static_cast<char>('A' + i)), {{"light", values[i]}}));
  }
  return out;
}

TEST(LocalDraft, RuleAndConflictShares) {
  struct Case {
    std::vector<std::string> values;
    std::size_t rules;
    std::size_t conflicts;
  };
  // With five cards each one is worth 0.2, which puts the cases exactly on the limits: three alike
  // make a rule, and two pairs make a conflict.
  const Case cases[] = {
      {{"a", "a", "a", "b", "c"}, 1, 0},  // 0.6 is a rule
      {{"a", "a", "b", "b", "c"}, 0, 1},  // 0.4 and 0.4: a conflict
      {{"a", "a", "b", "c", "d"}, 0, 0},  // 0.4 and 0.2: nothing
      {{"a", "a", "a", "a", "a"}, 1, 0},
  };
  for (const auto& c : cases) {
    const auto d = draft_from_cards("F", light_cards(c.values), real_clock());
    EXPECT_EQ(d.rules.size(), c.rules) << c.values[2];
    EXPECT_EQ(d.conflicts.size(), c.conflicts) << c.values[2];
  }
  // B, C and D hold "a", so its share is 3/5 = 0.6. The cards with any other value, A and E, are
  // listed as opposing. The id has the 26 characters of a ULID.
  const auto rule = draft_from_cards("F", light_cards({"b", "a", "a", "a", " c "}), real_clock());
  ASSERT_EQ(rule.rules.size(), 1u);
  EXPECT_EQ(rule.rules[0].confidence, 0.6);
  EXPECT_EQ(rule.rules[0].polarity, "prefer");
  EXPECT_EQ(rule.rules[0].id.size(), 26u);
  EXPECT_EQ(rule.rules[0].supporting_asset_ids, (std::vector<std::string>{"B", "C", "D"}));
  EXPECT_EQ(rule.rules[0].opposing_asset_ids, (std::vector<std::string>{"A", "E"}));
  // "b" comes first in the input, but equal counts are ordered by value, so side a is "a" with C
  // and D.
  const auto conflict = draft_from_cards("F", light_cards({"b", "b", "a", "a", "c"}), real_clock());
  ASSERT_EQ(conflict.conflicts.size(), 1u);
  EXPECT_EQ(conflict.conflicts[0].description, "light: a vs b");
  EXPECT_EQ(conflict.conflicts[0].side_a.asset_ids, (std::vector<std::string>{"C", "D"}));
  EXPECT_EQ(conflict.summary, "5 张有效反推素材；0 条视觉规则，1 处冲突，0 个内容主题。");
}

TEST(LocalDraft, SectionsFeedMaterialMediumLayoutAndThemes) {
  // Two headings can feed one category: 材质 and 笔触 both give material, 类型 and 媒介 both give medium.
  // The spaces around 类型 don't stop it from matching. 主体 and 内容 feed the themes instead.
  const std::vector<VisualEvidenceCard> cards = {
      dims_card("A", {},
                {{"材质", "纸"},
                 {"笔触", "纸"},
                 {" 类型 ", "油画"},
                 {"媒介", "油画"},
                 {"主体", "X、Y;X"}}),
      dims_card("B", {}, {{"版式", "居中"}, {"内容", " 、Y ，"}}),
  };
  const auto d = draft_from_cards("F", cards, real_clock());
  std::map<std::string, std::vector<std::string>> support;
  for (const auto& r : d.rules) support[r.category + ":" + r.value] = r.supporting_asset_ids;
  // A counts once per section, not once per picture, so two sections with the same value list it
  // twice.
  EXPECT_EQ(support["material:纸"], (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(support["medium:油画"], (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(support["layout:居中"], (std::vector<std::string>{"B"}));
  // "X、Y;X" splits into X, Y, X, and " 、Y ，" leaves just Y once the blank pieces are dropped.
  ASSERT_EQ(d.content_themes.size(), 2u);
  // X twice and Y twice: equal counts by value bytes.
  EXPECT_EQ(d.content_themes[0].value, "X");
  EXPECT_EQ(d.content_themes[0].supporting_asset_ids, (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(d.content_themes[0].coverage, 0.5);
  EXPECT_EQ(d.content_themes[1].supporting_asset_ids, (std::vector<std::string>{"A", "B"}));
}

TEST(LocalDraft, CandidateDirectionsBySplit) {
  struct Case {
    std::vector<std::size_t> split;
    std::size_t directions;
  };
  // Each number is the size of one group of like cards. A single group gives no direction and 5
  // with 1 gives one, yet the lone card in 2, 2, 1 gets its own. Five equal groups still give
  // three.
  const Case cases[] = {
      {{5}, 0}, {{2, 2, 1}, 3}, {{5, 1}, 1}, {{2, 2, 2, 1}, 3}, {{2, 2, 2, 2, 2}, 3}};
  for (const auto& c : cases) {
    std::vector<VisualEvidenceCard> cards;
    for (std::size_t k = 0; k < c.split.size(); ++k) {
      for (std::size_t i = 0; i < c.split[k]; ++i) {
        // Only the palette differs between groups; the shared mood keeps the grouping down to one
        // varying part.
        cards.push_back(dims_card("a" + std::to_string(cards.size()),
                                  {{"palette", "p" + std::to_string(k)}, {"mood", "m"}}));
      }
    }
    const auto d = draft_from_cards("F", cards, real_clock());
    ASSERT_EQ(d.candidate_directions.size(), c.directions) << c.split.size();
    std::size_t covered = 0;
    for (const auto& dir : d.candidate_directions) {
      covered = dir.supporting_asset_ids.size() + dir.opposing_asset_ids.size();
      EXPECT_EQ(covered, cards.size());  // every other key's pictures oppose
      EXPECT_EQ(dir.summary, std::to_string(dir.supporting_asset_ids.size()) + " 张素材支持此方向");
    }
  }
  // A card without a palette isn't skipped: its side of the bar stays empty, so A, which has only
  // light, gets the key "|". In bytes "p" is 0x70 and "|" is 0x7C, which settles the tie.
  const auto bare = draft_from_cards(
      "F", {dims_card("A", {{"light", "x"}}), dims_card("B", {{"palette", "p"}})}, real_clock());
  ASSERT_EQ(bare.candidate_directions.size(), 2u);
  EXPECT_EQ(bare.candidate_directions[0].label, "p|");  // "p" sorts before "|"
  EXPECT_EQ(bare.candidate_directions[1].label, "|");
}

// Starts with an empty folder, so every test decides exactly which pictures and captions count.
class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() { folder(lib, "F", "海边系列"); }
  void captioned(const std::string& id, const std::string& payload) {
    picture(lib, id, "F");
    caption(lib, "cap-" + id, id, payload);
  }
  test::TestLibrary lib;
};

TEST_F(ExtractTest, TooFewEffectiveCardsStoreNothing) {
  // Four cards have dimensions. R has only raw text and N has no caption, so neither raises the
  // count, and the message reports 4 of 5.
  for (int i = 0; i < 4; ++i)
    captioned("E" + std::to_string(i), R"({"dimensions":{"light":"暖"}})");
  captioned("R", R"({"text":"只有原文"})");
  picture(lib, "N", "F");
  auto r = visual_profile_extract_blocking(lib.db(), test::kProviders, "F");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      error_text(r.error()),
      "有效反推素材不足（4/5）。请先在该文件夹整理并反推素材；不会自动补反推，也不会上传图片。");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_visual_profiles"), 0);
}

TEST_F(ExtractTest, ExtractsSavesAndLinksAVersion) {
  // The palettes run 蓝0, 蓝1, 蓝2, 蓝0, 蓝1, giving shares of 0.4, 0.4 and 0.2. None reaches 0.6, so
  // the shared light value is the only rule.
  for (int i = 0; i < 5; ++i) {
    captioned("E" + std::to_string(i),
              R"({"dimensions":{"light":"暖光","palette":"蓝)" + std::to_string(i % 3) + R"("}})");
  }
  captioned("R", R"({"text":"只有原文"})");
  auto first = visual_profile_extract_blocking(lib.db(), test::kProviders, "F");
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(first->profile.name, "海边系列");
  EXPECT_EQ(first->profile.version, 1);
  EXPECT_EQ(first->profile.extractor, "local_baseline");
  EXPECT_EQ(first->profile.source_count, 5);
  EXPECT_EQ(first->source_asset_ids.size(), 6u);  // the raw-text card is kept as evidence
  ASSERT_EQ(first->rules.size(), 1u);
  EXPECT_EQ(first->rules[0].value, "暖光");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM visual_profile_assets"), 6);
  // Nothing changed in the folder, so the scope hash repeats, but a new version is still saved
  // rather than the first one reused.
  auto second = visual_profile_extract_blocking(lib.db(), test::kProviders, "F");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->profile.version, 2);
  EXPECT_EQ(second->source_scope_hash, first->source_scope_hash);
}

TEST_F(ExtractTest, PrivacyRefusalStoresNothing) {
  // Five effective cards meet the minimum, so the refusal can only come from S, whose caption text
  // repeats the name its picture was given. One such card blocks the whole save, even though it
  // adds no dimensions.
  for (int i = 0; i < 5; ++i)
    captioned("E" + std::to_string(i), R"({"dimensions":{"light":"暖"}})");
  picture(lib, "S", "F", "imported", "secret-name");
  caption(lib, "cap-S", "S", R"({"text":"copied from secret-name.png"})");
  auto r = visual_profile_extract_blocking(lib.db(), test::kProviders, "F");
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "证据载荷包含本机敏感信息（asset S），已阻止落库");
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM project_visual_profiles"), 0);
}

TEST_F(ExtractTest, PreviewClassifiesByLatestCaption) {
  // The match on this instruction is exact: E differs from it by one trailing space and is
  // reported as lacking an observation.
  const std::string marker = R"("instruction":"quorvelle:brand-visual-observation:v2")";
  captioned("A", "{" + marker + R"(,"dimensions":{"light":"x"}})");
  captioned("B", "{" + marker + "}");
  picture(lib, "C", "F");
  captioned("D", "{" + marker + R"(,"dimensions":{"light":"x"}})");
  // The later time makes this ordinary caption the latest, so D's earlier brand observation no
  // longer counts.
  caption(lib, "cap-D2", "D", R"({"dimensions":{"light":"x"}})", 200);
  captioned("E",
            R"({"instruction":"quorvelle:brand-visual-observation:v2 ","dimensions":{"l":"x"}})");
  captioned("G", "not json");
  auto r = visual_profile_preview_blocking(lib.db(), "F");
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->asset_ids, (std::vector<std::string>{"A", "B", "C", "D", "E", "G"}));
  EXPECT_EQ(r->folder_name, "海边系列");
  // Every picture is either effective or a gap: 1 + 5 = 6. The minimum here is 1, while extraction
  // asks for 5.
  EXPECT_EQ(r->in_folder, 6);
  EXPECT_EQ(r->effective, 1);
  EXPECT_EQ(r->min_required, 1);
  std::vector<std::string> gaps;
  for (const auto& g : r->missing) gaps.push_back(g.asset_id + ":" + g.reason);
  // Only a picture with no caption at all gets its own reason. An ordinary, incomplete or
  // unreadable caption all lead to the same one.
  EXPECT_EQ(gaps,
            (std::vector<std::string>{
                "B:brand_observation_required", "C:no_caption", "D:brand_observation_required",
                "E:brand_observation_required", "G:brand_observation_required"}));
  auto root = visual_profile_preview_blocking(lib.db(), "root");
  EXPECT_EQ(error_text(root.error()), "「全部素材」不能作为视觉设定来源，请选择一个普通文件夹");
}

}  // namespace
}  // namespace qv::core::visual_profile
