/*
 * Runs the analyses commands against rows written straight into the database, then compares
 * replies, change events and stored payloads. The first test lists, edits and deletes single
 * analyses. The second builds assets with different mixes of captions and annotations and checks
 * the merged view made from the newest of each. Events accumulate over a test, so later counts
 * include earlier successful calls.
 */
#include <gtest/gtest.h>

#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

class AnalysesTest : public LibraryCommandsTest {
 protected:
  // Inserts the row with plain SQL, bypassing the commands, so it adds nothing to the events a
  // test counts. A failed insert ends only this helper; the calling test carries on.
  void analysis(const std::string& id, const std::string& asset, const std::string& kind,
                const std::string& payload, std::optional<std::int64_t> at) {
    auto conn = db_->lock();
    auto r = conn.execute(
        "INSERT INTO analyses (id, asset_id, kind, payload, provider, created_at) VALUES (?1, ?2, "
        "?3, ?4, 'codex', ?5)",
        id, asset, kind, payload, at);
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  // Carries a section id, dimensions and a parse status so that the merged view can be checked for
  // each of them.
  static constexpr const char* kCaption =
      R"({"text":"old text","sections":[{"title":"构图","body":"居中","id":"S1"}],)"
      R"("dimensions":{"composition":"居中"},"parse_status":"partial"})";
  // The middle token is a number: the expected text 猫；狗 shows that only string tokens are joined.
  static constexpr const char* kAnnotation =
      R"({"shapes":[{"token":"猫"},{"token":3},{"token":"狗"}]})";
};

TEST_F(AnalysesTest, ListDeleteAndEditAnalyses) {
  add_asset({.id = "A"});
  analysis("OLD", "A", "caption", kCaption, 10);
  analysis("NEW", "A", "classification", "[1]", 20);
  analysis("NUL", "A", "annotation", kAnnotation, std::nullopt);

  auto raw = call("list_analyses_by_asset", {{"assetId", "A"}});
  ASSERT_TRUE(raw.ok);
  auto list = raw.value();
  // Newest first, 20 before 10, with the row that has no time at the end.
  EXPECT_EQ(ids(list), (Ids{"NEW", "OLD", "NUL"}));
  EXPECT_EQ(list[0]["payload"], "[1]");  // the stored text, not parsed
  EXPECT_TRUE(list[2]["created_at"].is_null());
  // Compared as raw text because the parsed json sorts its keys and would hide a change in field
  // order.
  EXPECT_TRUE(raw.text.starts_with(
      R"([{"id":"NEW","asset_id":"A","kind":"classification","payload":"[1]","provider":"codex","created_at":20})"))
      << raw.text;
  EXPECT_EQ(ok("list_analyses_by_asset", {{"assetId", "nobody"}}), json::array());

  ok("update_caption_sections",
     {{"id", "OLD"}, {"sections", json::parse(R"([{"title":"构图","body":"左侧"}])")}});
  EXPECT_EQ(events("analyses://changed"),
            std::vector<json>{json::parse(R"({"asset_id":"A","kind":"caption"})")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM analyses WHERE id='OLD' AND payload LIKE '%左侧%'"), 1);
  // The array form of a section is accepted too.
  ok("update_caption_sections",
     {{"id", "OLD"}, {"sections", json::array({json::array({"构图", "右侧"})})}});

  EXPECT_EQ(rejected("update_caption_sections", {{"id", "NUL"}, {"sections", json::array()}}),
            "仅反推（caption）结果支持编辑维度");
  EXPECT_EQ(rejected("update_caption_sections", {{"id", "nope"}, {"sections", json::array()}}),
            "反推结果不存在");
  // A section with a title but no body is refused.
  EXPECT_FALSE(
      call("update_caption_sections", {{"id", "OLD"}, {"sections", {{{"title", "x"}}}}}).ok);
  // Two successful edits make two events; the three refused calls in between add none.
  EXPECT_EQ(events("analyses://changed").size(), 2u);

  ok("delete_analysis", {{"id", "NEW"}});
  // Deleting an id that is already gone succeeds and answers null.
  EXPECT_TRUE(ok("delete_analysis", {{"id", "NEW"}}).is_null());
  EXPECT_EQ(ids(ok("list_analyses_by_asset", {{"assetId", "A"}})), (Ids{"OLD", "NUL"}));
}

TEST_F(AnalysesTest, PromptedAssetsCarryNewestCaptionAndAnnotation) {
  // The falling created_at values, 9 down to 3, fix the expected list order.
  add_asset({.id = "cap", .created_at = 9});
  add_asset({.id = "annoOnly", .created_at = 8, .hidden = true});
  add_asset({.id = "titled", .created_at = 7});
  // Two captioned assets share session S; the list shows only the newer one.
  add_asset({.id = "sessNew", .created_at = 6, .session = "S"});
  add_asset({.id = "sessOld", .created_at = 5, .session = "S"});
  add_asset({.id = "bare", .created_at = 4});
  add_asset({.id = "emptyCap", .created_at = 3});
  add_project("P", "p");
  add_member("P", "titled");

  analysis("c1", "cap", "caption", R"({"text":"older"})", 1);
  analysis("c2", "cap", "caption", kCaption, 2);
  analysis("n1", "cap", "annotation", kAnnotation, 3);
  // The older annotation has no shapes, so the expected section proves that n3 was chosen.
  analysis("n2", "annoOnly", "annotation", R"({"shapes":[]})", 1);
  analysis("n3", "annoOnly", "annotation", kAnnotation, 2);
  analysis("c3", "titled", "caption", R"({"text":"t","sections":[{"title":"标注","body":"x"}]})",
           1);
  analysis("n4", "titled", "annotation", kAnnotation, 2);
  analysis("c4", "sessNew", "caption", R"({"text":"a"})", 1);
  analysis("c5", "sessOld", "caption", R"({"text":"b"})", 1);
  analysis("c6", "emptyCap", "caption", R"({"text":"e","sections":[],"dimensions":{}})", 1);

  auto list = ok("list_prompted_assets");
  // Hidden annoOnly is listed, while bare is left out because it has no analysis.
  EXPECT_EQ(ids(list), (Ids{"cap", "annoOnly", "titled", "sessNew", "emptyCap"}));
  EXPECT_EQ(list[0]["caption"], "old text");
  // The annotation becomes one more section after the caption's own, with the id anno: plus the
  // analysis id.
  EXPECT_EQ(list[0]["sections"], json::parse(R"([{"title":"构图","body":"居中","id":"S1"},
                                                {"title":"标注","body":"猫；狗","id":"anno:n1"}])"));
  EXPECT_EQ(list[0]["dimensions"], json::parse(R"({"composition":"居中"})"));
  EXPECT_EQ(list[0]["parse_status"], "partial");
  EXPECT_TRUE(list[1]["caption"].is_null());
  EXPECT_TRUE(list[1]["dimensions"].is_null());
  EXPECT_EQ(list[1]["sections"],
            json::parse(R"([{"title":"标注","body":"猫；狗","id":"anno:n3"}])"));
  EXPECT_EQ(list[2]["sections"].size(), 1u);  // already has a "标注" section
  // Empty sections and dimensions in the stored caption come back as null.
  EXPECT_TRUE(list[4]["sections"].is_null());
  EXPECT_TRUE(list[4]["dimensions"].is_null());
  auto raw = call("list_prompted_assets");
  EXPECT_NE(raw.text.find(R"("library_hidden":false,"caption":"old text","sections":[)"),
            std::string::npos);

  EXPECT_EQ(ids(ok("list_prompted_assets", {{"projectId", "P"}})), Ids{"titled"});
  // Asking for one asset reaches sessOld, which the list folds into its session.
  EXPECT_EQ(ok("get_prompted_asset", {{"assetId", "sessOld"}})["caption"], "b");
  EXPECT_TRUE(ok("get_prompted_asset", {{"assetId", "nope"}}).is_null());
  EXPECT_EQ(ok("get_prompted_asset", {{"assetId", "annoOnly"}})["sections"], list[1]["sections"]);

  // Sorted here so the check doesn't depend on reply order. Sessions are not folded in this list,
  // and annoOnly is missing because it has no caption.
  auto captioned = ok("list_captioned_asset_ids").get<Ids>();
  std::sort(captioned.begin(), captioned.end());
  EXPECT_EQ(captioned, (Ids{"cap", "emptyCap", "sessNew", "sessOld", "titled"}));
  EXPECT_EQ(ok("list_captioned_asset_ids", {{"projectId", "P"}}), json{"titled"});
  // With the newest caption deleted, the view falls back to c1.
  ok("delete_analysis", {{"id", "c2"}});
  EXPECT_EQ(ok("get_prompted_asset", {{"assetId", "cap"}})["caption"], "older");
}

}  // namespace
}  // namespace qv::commands::testing
