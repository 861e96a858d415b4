/*
 * Checks the writers for analyses, prompts, prompt links, conversation links and automatic names,
 * then the reference counter and the JSON forms of the material catalogue and evidence cards. The
 * writer tests insert through the functions and count rows with SQL, so they pin down what a
 * repeated call does: add a row, update one or fail. The JSON tests compare whole texts, which
 * fixes key order and the treatment of empty values.
 */
#include "core/records/analyses.h"

#include <gtest/gtest.h>

#include "core/assets/library_test_util.h"
#include "core/assets/reference_counts.h"
#include "core/organisation/catalog_forms.h"
#include "support/json_write.h"

namespace qv::core::records {
namespace {

using assets::testing::make_asset;
using qv::test::TestLibrary;

TEST(LibraryWriters, AnalysesPromptsLinksAndNames) {
  TestLibrary lib;
  ASSERT_TRUE(assets::insert_asset(lib.db(), make_asset("A1", "auto")));
  ASSERT_TRUE(assets::insert_asset(lib.db(), make_asset("A2", "mine")));
  // Marks the name of A2 as chosen by the user, which the automatic rename further down has to
  // respect.
  lib.exec("UPDATE assets SET name_manual=1 WHERE id='A2'");

  // Same asset and kind twice is fine; the same id twice and a missing asset are not.
  ASSERT_TRUE(insert_analysis(lib.db(), {"X1", "A1", "caption", "{}", {}, 1}));
  ASSERT_TRUE(insert_analysis(lib.db(), {"X2", "A1", "caption", "{}", "codex", {}}));
  EXPECT_FALSE(insert_analysis(lib.db(), {"X2", "A1", "caption", "{}", {}, {}}));
  EXPECT_FALSE(insert_analysis(lib.db(), {"X3", "nope", "caption", "{}", {}, {}}));
  // X1 was passed a creation time of 1, yet both rows lie above the bound: the writer takes the
  // time from the clock and not from the record.
  EXPECT_EQ(lib.count("SELECT count(*) FROM analyses WHERE created_at > 1000000000"), 2);

  ASSERT_TRUE(insert_prompt(lib.db(), "P1", std::nullopt, "body", std::nullopt, std::nullopt));
  EXPECT_EQ(lib.count("SELECT count(*) FROM prompts WHERE kind IS NULL AND created_at = "
                      "updated_at"),
            1);
  ASSERT_TRUE(link_asset_prompt(lib.db(), "A1", "P1", "ref"));
  // Linking the same pair again changes its role from "ref" to "main" and adds no second row.
  ASSERT_TRUE(link_asset_prompt(lib.db(), "A1", "P1", "main"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_prompts WHERE role='main'"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM asset_prompts"), 1);
  EXPECT_FALSE(link_asset_prompt(lib.db(), "A1", "missing", "main"));

  ASSERT_TRUE(link_generation_conversation(lib.db(), "s1", "cA"));
  // Sets a time the clock would not give, so that the check after relinking s1 from cA to cB can
  // tell a kept row from a replaced one.
  lib.exec("UPDATE generation_conversations SET created_at = 42");
  ASSERT_TRUE(link_generation_conversation(lib.db(), "s1", "cB"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM generation_conversations WHERE conversation_id='cB' "
                      "AND created_at=42"),
            1);

  EXPECT_TRUE(*update_asset_name_if_auto(lib.db(), "A1", "新名字"));
  EXPECT_FALSE(*update_asset_name_if_auto(lib.db(), "A2", "x"));
  // An unknown asset gives false, the same as a name that may not be changed; neither is an error.
  EXPECT_FALSE(*update_asset_name_if_auto(lib.db(), "nope", "x"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE name IN ('新名字','mine')"), 2);
}

TEST(ReferenceCounts, DistinctNonBlankPathsOnce) {
  TestLibrary lib;
  ASSERT_TRUE(assets::insert_asset(lib.db(), make_asset("A1", "a")));
  // The repeated path counts once per call, so the count ends at 1 and not 2. Blank texts and a
  // path that belongs to no asset are passed over without an error.
  ASSERT_TRUE(assets::bump_reference_counts(
      lib.db(), {"/lib/images/A1.png", "  ", "", "/lib/images/A1.png", "/elsewhere.png"}));
  EXPECT_EQ(lib.count("SELECT reference_count FROM assets WHERE id='A1'"), 1);
}

TEST(CatalogForms, MaterialViewAndEvidenceCard) {
  organisation::MaterialCatalog empty;
  // Empty lists and the empty map are written out as [] and {}, so a reader need not handle
  // missing keys.
  EXPECT_EQ(*json::write_compact(organisation::serialize_material_view(empty)),
            R"({"tags":[],"collections":[],"prompts":[],"tag_asset_ids":{}})");

  organisation::MaterialCatalog c;
  c.tags.push_back({"t2", "猫", "", 3, 1});
  c.collections.push_back({"c1", "C", std::nullopt, "collection", std::nullopt});
  c.prompts = {"p"};
  // The asset ids keep the order given here, a2 before a1, while the tags come out sorted by id,
  // t1 before t2. A tag without assets keeps its empty list.
  c.tag_asset_ids["t2"] = {"a2", "a1"};
  c.tag_asset_ids["t1"] = {};
  EXPECT_EQ(*json::write_compact(organisation::serialize_material_view(c)),
            R"({"tags":[{"id":"t2","name":"猫","description":"","count":3,"projectCount":1}],)"
            R"("collections":[{"id":"c1","name":"C","parent_id":null,"kind":"collection",)"
            R"("smart_query":null}],"prompts":["p"],"tag_asset_ids":{"t1":[],"t2":["a2","a1"]}})");

  std::vector<nlohmann::json> cards;
  organisation::VisualEvidenceCard card{"a", "cap",        "h",       {{"构图", "居中"}},
                                        {},  std::nullopt, "partial", "s"};
  // Without a fallback text the key is left out altogether, while the empty dimensions are still
  // written as {}. Each call appends one card to the list.
  organisation::serialize_evidence_card(card, cards);
  card.text_fallback = "fb";
  organisation::serialize_evidence_card(card, cards);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(
      *json::write_compact(cards[0]),
      R"({"assetId":"a","captionHash":"h","captionId":"cap","dimensions":{},)"
      R"("parseStatus":"partial","sections":[{"body":"居中","title":"构图"}],"sourceClass":"s"})");
  EXPECT_EQ(cards[1]["textFallback"], "fb");
}

}  // namespace
}  // namespace qv::core::records
