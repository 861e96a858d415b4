/*
 * Runs a workflow node's inputs through their three stages: checking the arguments, collecting
 * evidence from picture captions, and storing a draft profile. The fixture gives each picture a
 * different caption state, so usable and unusable pictures can be told apart by id. Cards
 * collected from the library go on to the store call, which puts them and the written requirements
 * into both the payload and the scope hash. Refusals are compared by their exact text.
 */
#include "core/visual_profile/input_extraction.h"

#include <gtest/gtest.h>

#include "common/providers.h"
#include "common/test_library.h"
#include "core/visual_profile/seed.h"

namespace qv::core::visual_profile {
namespace {

using test::visual::error_text;
using test::visual::repeat;

using test::visual::caption;
using test::visual::folder;
using test::visual::picture;

const std::string kBrand =
    R"({"instruction":"quorvelle:brand-visual-observation:v2","dimensions":{"light":"暖"}})";

class InputsTest : public ::testing::Test {
 protected:
  InputsTest() {
    folder(lib, "F", "f");
    // Only A and G end up usable: B's newest caption is ordinary, C has no caption, D's is not
    // JSON, and E's has the instruction but no dimensions.
    for (const char* id : {"A", "B", "C", "D", "E", "G"}) picture(lib, id, "F");
    caption(lib, "cA", "A", kBrand);
    caption(lib, "cB", "B", kBrand);
    caption(lib, "cB2", "B", R"({"dimensions":{"light":"暖"}})", 200);  // latest is ordinary
    caption(lib, "cD", "D", "not json");
    caption(lib, "cE", "E", R"({"instruction":"quorvelle:brand-visual-observation:v2"})");
    caption(lib, "cG", "G", kBrand);
  }
  test::TestLibrary lib;
};

TEST_F(InputsTest, EvidenceSortsUsableFromUnusable) {
  // The ids go in reversed and both result lists come out in ascending order, so callers can't
  // rely on the order they sent.
  auto loose =
      collect_input_evidence(lib.db(), test::kProviders, {"G", "E", "D", "C", "B", "A"}, false);
  ASSERT_TRUE(loose) << error_text(loose.error());
  EXPECT_EQ(loose->unusable_asset_ids, (std::vector<std::string>{"B", "C", "D", "E"}));
  ASSERT_EQ(loose->cards.size(), 2u);
  EXPECT_EQ(loose->cards[0].asset_id, "A");
  EXPECT_TRUE(
      collect_input_evidence(lib.db(), test::kProviders, {}, false)->unusable_asset_ids.empty());

  // One over the limit of 500. None of these ids exist either, so the range message shows that the
  // size is checked before the pictures are looked up.
  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) many.push_back("X" + std::to_string(i));
  const std::pair<std::vector<std::string>, const char*> refusals[] = {
      {{"A", "A"}, "图片范围无效，最多 500 张"},
      {many, "图片范围无效，最多 500 张"},
      {{"A", "nobody"}, "输入图片已丢失，请重新选择"},
  };
  for (const auto& [ids, text] : refusals) {
    EXPECT_EQ(error_text(collect_input_evidence(lib.db(), test::kProviders, ids, false).error()),
              text);
  }
  // With the last argument true, one unusable picture refuses the whole call instead of being
  // listed; C has no caption.
  EXPECT_EQ(
      error_text(collect_input_evidence(lib.db(), test::kProviders, {"A", "C"}, true).error()),
      "请先完成所有输入图片的品牌观察");
  EXPECT_TRUE(collect_input_evidence(lib.db(), test::kProviders, {"A", "G"}, true));
}

TEST(InputArguments, Bounds) {
  // 78 characters and two spaces make 80, which passes. The failing name below has 80 characters
  // after its space, 81 in all.
  const std::string ok_name = " " + repeat("名", 78) + " ";
  struct Case {
    std::string scope;
    std::string name;
    std::vector<std::string> ids;
    std::string requirements;
    bool ok;
  };
  // Each 键 takes three UTF-8 bytes, so the scope passes at 198 bytes and fails at 201.
  // Requirements are counted in characters: 4000 pass although they take 12000 bytes. Blank
  // requirements don't stand in for missing pictures.
  const Case cases[] = {
      {"p:n", "n", {"A"}, "", true},
      {"p:n", "n", {}, "暖色", true},
      {"p:n", "n", {}, "  ", false},
      {repeat("键", 67), "n", {"A"}, "", false},
      {repeat("键", 66), "n", {"A"}, "", true},
      {"", "n", {"A"}, "", false},
      {"p", ok_name, {"A"}, "", true},
      {"p", " " + repeat("名", 80), {"A"}, "", false},
      {"p", "\u3000", {"A"}, "", false},
      {"p", "n", {"A"}, repeat("要", 4001), false},
      {"p", "n", {"A"}, repeat("要", 4000), true},
  };
  for (const auto& c : cases) {
    auto r = check_input_arguments(c.scope, c.name, c.ids, c.requirements);
    EXPECT_EQ(r.has_value(), c.ok) << c.scope << "/" << c.name;
    if (!r) {
      EXPECT_EQ(error_text(r.error()), "请提供图片或 4000 字以内的视觉要求");
    }
  }
}

TEST_F(InputsTest, StoresUnderTheScopeWithRequirementsInPayloadAndHash) {
  const auto cards = collect_input_evidence(lib.db(), test::kProviders, {"A", "G"}, true)->cards;
  const std::string draft =
      R"({"schemaVersion":1,"visualRules":[{"category":"light","value":"暖","polarity":"must"}]})";
  auto first = store_input_draft(lib.db(), "p1:node", " 步骤 ", "  暖色调 ", cards, draft);
  ASSERT_TRUE(first) << error_text(first.error());
  EXPECT_EQ(first->profile.folder_id, "workflow:p1:node");
  EXPECT_EQ(first->profile.name, "步骤");
  EXPECT_EQ(first->profile.extractor, "cloud_model");
  EXPECT_EQ(first->profile.source_count, 2);
  EXPECT_EQ(first->source_requirements, "暖色调");
  EXPECT_EQ(first->source_asset_ids, (std::vector<std::string>{"A", "G"}));
  ASSERT_EQ(first->rules.size(), 1u);
  EXPECT_TRUE(first->rules[0].supporting_asset_ids.empty());  // allowed with requirements
  // The stored hash is a second hash over the cards' scope hash, a newline and the trimmed
  // requirements, so a change in the text alone changes it.
  EXPECT_EQ(first->source_scope_hash,
            sha256_hex(compute_source_scope_hash("workflow:p1:node", cards) + "\n暖色调"));
  const std::string payload = lib.text("SELECT source_payload FROM project_visual_profiles");
  EXPECT_TRUE(payload.starts_with(R"({"cards":[{"assetId":"A","captionHash":")")) << payload;
  EXPECT_TRUE(payload.ends_with(R"(],"requirements":"暖色调","schemaVersion":2})")) << payload;

  auto second = store_input_draft(lib.db(), "p1:node", "n", " ", cards, draft);
  ASSERT_FALSE(second);  // without requirements an unsupported rule is dropped
  EXPECT_EQ(error_text(second.error()), "未提炼出可用的视觉规则，请补充图片或文字");
  const std::string supported =
      R"({"schemaVersion":1,"visualRules":[{"category":"light","value":"暖","polarity":"must","supportingAssetIds":["A"]}]})";
  auto third = store_input_draft(lib.db(), "p1:node", "n", " ", cards, supported);
  ASSERT_TRUE(third);
  // The refused second call used up no version number.
  EXPECT_EQ(third->profile.version, 2);
  EXPECT_EQ(third->source_requirements, "");
  // The newline is hashed even when the requirements trim to nothing, so this never equals the
  // bare scope hash.
  EXPECT_EQ(third->source_scope_hash,
            sha256_hex(compute_source_scope_hash("workflow:p1:node", cards) + "\n"));
}

}  // namespace
}  // namespace qv::core::visual_profile
