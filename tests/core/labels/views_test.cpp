/*
 * Checks two read-only views over the same labels, one limited to a project's visible members and
 * one to a list of paths, and then the JSON made from such data. In both views every label is
 * listed, with 0 where nothing matches, so the counts change with the question but the set of
 * labels does not. The tests share a fixture of four tagged pictures, and the expected numbers
 * follow from which of them a view lets through. The last test needs no library and writes labels
 * and predictions from plain values.
 */
#include "core/labels/views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "core/labels/label_json.h"
#include "labels_fixture.h"
#include "support/json_write.h"

namespace qv::core::labels::testing {
namespace {

using Ids = std::vector<std::string>;

// (id, count) of each label, in order.
std::vector<std::pair<std::string, std::int64_t>> counts_of(const std::vector<Label>& labels) {
  // Reduces the labels to the two fields the cases compare, and keeps their order, which is part
  // of what is checked.
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& l : labels) out.emplace_back(l.id, l.count);
  return out;
}

class ViewsTest : public LabelsTest {
 protected:
  // Library-wide t1 is on three pictures, t2 on two and t3 on one, which fixes the order of the
  // listing. H is hidden and O is in no project, so each view lets through a different part.
  ViewsTest() {
    lib_.add_project("P");
    lib_.add_project("Empty");
    for (const auto* id : {"A", "B", "H", "O"}) add_picture({.id = id, .hidden = id[0] == 'H'});
    for (const auto* id : {"A", "B", "H"}) lib_.add_member("P", id);
    add_tag("t1", "one");
    add_tag("t2", "two");
    add_tag("t3", "three");
    tag("A", "t1", "manual");
    tag("B", "t1", "local");
    tag("H", "t1", "legacy");
    tag("H", "t2", "manual");
    tag("B", "t2", "legacy");
    tag("O", "t3", "local");
  }
  // The path is read back instead of being built here, because the global view matches the stored
  // text character by character.
  std::string store(const std::string& id) {
    return text("SELECT store_path FROM assets WHERE id='" + id + "'");
  }
};

TEST_F(ViewsTest, ProjectViewCountsVisibleMembersOfEveryOrigin) {
  const auto ids = project_classification_asset_ids(db(), "P");
  ASSERT_TRUE(ids) << format_app_error(ids.error());
  // H is a member but hidden, and O is visible but no member; either reason is enough to be left
  // out.
  EXPECT_EQ(*ids, (std::unordered_set<std::string>{"A", "B"}));

  const auto labels = project_classification_labels(db(), "P");
  ASSERT_TRUE(labels) << format_app_error(labels.error());
  // The listing's order (library-wide use), the project's counts.
  EXPECT_EQ(counts_of(*labels),
            (std::vector<std::pair<std::string, std::int64_t>>{{"t1", 2}, {"t2", 1}, {"t3", 0}}));
  // A project without members is a normal case: every label is still listed, at 0.
  const auto empty = project_classification_labels(db(), "Empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(counts_of(*empty),
            (std::vector<std::pair<std::string, std::int64_t>>{{"t1", 0}, {"t2", 0}, {"t3", 0}}));

  // An id that matches no project and an empty id give the same error, not an empty listing.
  for (const auto* missing : {"deleted", ""}) {
    const auto r = project_classification_labels(db(), missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_app_error(r.error()), "项目已不存在");
  }
}

TEST_F(ViewsTest, GlobalViewLocatesByExactPathText) {
  const std::string a = store("A");
  const std::string h = store("H");
  // Only the text matters here: the test records this path for A and never creates a file there.
  const std::string outside = (lib_.dir().path() / "outside" / "X.PNG").string();
  exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('A','" + outside + "')");
  std::string upper = a;
  // Changes the last letter only. Together with the doubled slash below it gives two paths that a
  // file system may take for the same file, but which the view must not match.
  upper.back() = 'G';  // ".pnG"
  std::string doubled = a;
  doubled.insert(doubled.rfind('/'), "/");

  // Eight requests, four pictures: A under two paths, H and O. The rest are an unknown path, a
  // repeat and the two altered spellings. For the counts, t1 gets 2 from A and H, as B was not
  // asked for, and t2 gets 1 from the hidden H.
  const auto view = global_classification_view(
      db(), {outside, a, "/nowhere.png", h, a, upper, doubled, store("O")});
  ASSERT_TRUE(view) << format_app_error(view.error());
  // One picture per (asset, requested path), ordered by asset then path; the same path twice is
  // one picture; a hidden asset is located; case and separators are never folded.
  ASSERT_EQ(view->pictures.size(), 4u);
  // Whether the store path or the outside path sorts first depends on where the scratch directory
  // lies, so min and max settle it at run time.
  const std::vector<GlobalPicture> pictures = {
      {"A", std::min(a, outside), {"t1"}},
      {"A", std::max(a, outside), {"t1"}},
      {"H", h, {"t1", "t2"}},
      {"O", store("O"), {"t3"}},
  };
  // The order of tags within a picture is left open here, so a sorted copy is compared. The order
  // of the pictures is compared as it came.
  auto sorted_tags = view->pictures;
  for (auto& p : sorted_tags) std::sort(p.tags.begin(), p.tags.end());
  EXPECT_EQ(sorted_tags, pictures);
  // Each tag counts distinct located assets: A found twice counts once.
  EXPECT_EQ(counts_of(view->labels),
            (std::vector<std::pair<std::string, std::int64_t>>{{"t1", 2}, {"t2", 1}, {"t3", 1}}));

  const auto none = global_classification_view(db(), {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->pictures.empty());
  EXPECT_EQ(counts_of(none->labels),
            (std::vector<std::pair<std::string, std::int64_t>>{{"t1", 0}, {"t2", 0}, {"t3", 0}}));

  // A located picture without tags must still appear, with an empty list, rather than fall out
  // along with its last row.
  exec("DELETE FROM asset_tags WHERE asset_id='O'");
  const auto untagged = global_classification_view(db(), {store("O")});
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->pictures, (std::vector<GlobalPicture>{{"O", store("O"), {}}}));
}

TEST_F(ViewsTest, RepliesKeepTheirKeyOrder) {
  // The stored text has created_at before kind and lacks the other keys. The reply must write kind
  // first and fill the gaps with null, so it cannot just copy the stored text.
  exec(
      "UPDATE tags SET classification_provenance='{\"created_at\":2,\"kind\":\"library\"}', "
      "classification_dimension='mood' WHERE id='t3'");
  const auto view = global_classification_view(db(), {store("O")});
  ASSERT_TRUE(view);
  // Only O was asked for, hence the counts 0, 0 and 1. has_examples looks at the whole library
  // instead: t1 and t2 have a manual row somewhere, while t3 has only a local one.
  EXPECT_EQ(
      json::write_json_text(*view).value_or("?"),
      R"({"labels":[)"
      R"({"id":"t1","name":"one","description":"","enabled":true,"count":0,)"
      R"("has_examples":true,"dimension":null,"provenance":null},)"
      R"({"id":"t2","name":"two","description":"","enabled":true,"count":0,)"
      R"("has_examples":true,"dimension":null,"provenance":null},)"
      R"({"id":"t3","name":"three","description":"","enabled":true,"count":1,)"
      R"("has_examples":false,"dimension":"mood","provenance":{"kind":"library",)"
      R"("asset_id":null,"asset_name":null,"reason":null,"created_at":2,"preview_hash":null}}],)"
      R"("pictures":[{"id":"O","path":")" +
          store("O") + R"(","tags":["t3"]}]})");
}

// Renames one table at a time so that a chosen query fails, which shows which step's error reaches
// the caller and in what wording.
TEST_F(ViewsTest, QueryFailuresCarryTheEnginesTextOnly) {
  // A broken view of the queried table makes the count query fail inside the engine.
  exec("ALTER TABLE asset_tags RENAME TO asset_tags_kept");
  const auto project = project_classification_labels(db(), "P");
  ASSERT_FALSE(project);
  // The listing runs first and reads the renamed table: its failure keeps the "db: " prefix.
  EXPECT_EQ(format_app_error(project.error()), "db: no such table: asset_tags");
  // Put back before the next step, so that the global view can fail only on the table it is meant
  // to fail on.
  exec("ALTER TABLE asset_tags_kept RENAME TO asset_tags");

  exec("ALTER TABLE external_asset_paths RENAME TO external_kept");
  const auto global = global_classification_view(db(), {"/x"});
  ASSERT_FALSE(global);
  // Here the view's own query fails, and the text comes without the "db: " prefix that the listing
  // adds above.
  EXPECT_EQ(format_app_error(global.error()), "no such table: external_asset_paths");
  exec("ALTER TABLE external_kept RENAME TO external_asset_paths");

  exec("ALTER TABLE project_assets RENAME TO project_assets_kept");
  const auto ids = project_classification_asset_ids(db(), "P");
  ASSERT_FALSE(ids);
  EXPECT_EQ(format_app_error(ids.error()), "no such table: project_assets");
}

TEST(LabelJson, DefinitionsAndPredictions) {
  // The first label leaves its optional fields empty and the second fills some of them, so a null
  // is seen both for a whole provenance and for single fields inside one.
  const std::vector<Label> labels = {
      {"a", "n", "d", false, 0, false, std::nullopt, std::nullopt},
      {"b", "m", "", true, 12, true, "other",
       LabelProvenance{.kind = "cloud", .reason = "r", .created_at = 9}},
  };
  EXPECT_EQ(json::write_compact(write_label_definitions(labels)).value_or("?"),
            R"([{"id":"a","name":"n","description":"d","enabled":false,"count":0,)"
            R"("has_examples":false,"dimension":null,"provenance":null},)"
            R"({"id":"b","name":"m","description":"","enabled":true,"count":12,)"
            R"("has_examples":true,"dimension":"other","provenance":{"kind":"cloud",)"
            R"("asset_id":null,"asset_name":null,"reason":"r","created_at":9,)"
            R"("preview_hash":null}}])");
  EXPECT_EQ(json::write_compact(write_label_definitions({})).value_or("?"), "[]");

  // JSON has no number for NaN or infinity, so those two must become null instead of breaking the
  // document. The exact 1.0 has to keep its decimal point.
  const std::vector<LabelPrediction> predictions = {
      {"A", "海报", 0.5, true},
      {"B", "nan", std::nan(""), false},
      {"C", "inf", -INFINITY, false},
      {"D", "one", 1.0, false},
  };
  EXPECT_EQ(json::write_compact(predictions_to_json(predictions)).value_or("?"),
            R"([{"key":"A","name":"海报","probability":0.5,"selected":true},)"
            R"({"key":"B","name":"nan","probability":null,"selected":false},)"
            R"({"key":"C","name":"inf","probability":null,"selected":false},)"
            R"({"key":"D","name":"one","probability":1.0,"selected":false}])");
  EXPECT_EQ(json::write_compact(predictions_to_json({})).value_or("?"), "[]");
}

}  // namespace
}  // namespace qv::core::labels::testing
