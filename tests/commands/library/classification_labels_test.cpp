// The label management commands through the dispatcher: the list, deletion against the engine's
// permit, and examples with the project check.
#include <gtest/gtest.h>

#include "commands/command_deps.h"
#include "core/labels/label_json.h"
#include "core/labels/labels.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

constexpr const char* kChanged = "library://assets-changed";

// Gives the tests the classifier held in the command dependencies, so that a test can take the run
// permit itself and watch a command being refused.
class ClassificationLabelsTest : public LibraryCommandsTest {
 protected:
  // Starts from an empty tags table, since the tests expect an empty list and exact tag counts.
  ClassificationLabelsTest() { exec("DELETE FROM tags"); }
  core::local_classification::LocalClassifier& classifier() { return *app_.deps->classifier; }
  std::size_t changes() { return events(kChanged).size(); }
  // A video-replication source carrying the protected label.
  void replication_source(const std::string& asset, const std::string& tag) {
    // Two rows make up the protected state: an analysis of kind replication_source for the asset,
    // and a manual link from the asset to the tag. The tests insert the asset and the tag
    // beforehand.
    exec("INSERT INTO analyses (id, asset_id, kind, payload) VALUES ('R-" + asset + "', '" + asset +
         "', 'replication_source', '{}');"
         "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('" +
         asset + "', '" + tag + "', 'manual')");
  }
};

// The expected order many, few, none follows the number of tagged assets, 2, 1 and 0. Sorting by
// name would give many, none, few, and insertion order few, many, none, so neither can pass by
// accident.
TEST_F(ClassificationLabelsTest, TheListIsTheLabelDefinitionsInListingOrder) {
  EXPECT_EQ(ok("local_classification_labels"), json::array());

  for (auto id : {"A", "B", "C"}) add_asset({.id = id});
  exec(
      "INSERT INTO tags (id, name, source, classification_dimension, classification_provenance) "
      "VALUES ('few', 'zebra', 'manual', 'subject', NULL), "
      "('many', 'apple', 'auto', NULL, '{\"kind\":\"cloud\",\"asset_id\":null,"
      "\"asset_name\":null,\"reason\":\"r\",\"created_at\":1700000000,\"preview_hash\":null}'), "
      "('none', 'mango', 'manual', NULL, NULL);"
      "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A','many','local'), "
      "('B','many','manual'), ('C','few','manual')");
  const json reply = ok("local_classification_labels");
  EXPECT_EQ(ids(reply), (std::vector<std::string>{"many", "few", "none"}));
  const auto listed = core::labels::list_classification_labels(*db_).value();
  // The reply's bytes, keys in the record's order.
  EXPECT_EQ(call("local_classification_labels").text,
            core::labels::write_label_definitions(listed).dump());
  // The provenance is stored as JSON text and comes back as a nested object.
  EXPECT_EQ(reply[0]["provenance"]["kind"], "cloud");
  // Reading the list announces nothing.
  EXPECT_EQ(changes(), 0u);
}

TEST_F(ClassificationLabelsTest, DeletionWaitsForNoJobAndAnnouncesOnlySuccess) {
  add_asset({.id = "A"});
  exec(
      "INSERT INTO tags (id, name) VALUES ('t1', 'one'), ('t2', 'two'), ('t3', 'three');"
      "INSERT INTO asset_tags (asset_id, tag_id, origin) VALUES ('A','t1','manual')");

  {
    // A run, a download or a folder job holds the permit.
    auto held = classifier().run_permit().try_acquire();
    // Without the permit in hand the refusal below would prove nothing, so the test stops here.
    // The permit is released at the end of the block.
    ASSERT_TRUE(held);
    EXPECT_EQ(rejected("local_classification_delete_labels", {{"tagIds", {"t1"}}}),
              "已有本地分类或下载任务在运行，请先停止再删除标签");
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 3);
    EXPECT_EQ(changes(), 0u);
  }

  // Read beforehand because only an increase is required, not a particular value.
  const auto revision = count("SELECT revision FROM local_classification_state");
  // The unknown id "gone" is passed over while t1 and t2 are deleted, leaving one of three tags.
  // The link from A to t1 goes with its tag.
  EXPECT_EQ(ok("local_classification_delete_labels", {{"tagIds", {"t2", "gone", "t1"}}}), json());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags"), 0);
  EXPECT_GT(count("SELECT revision FROM local_classification_state"), revision);
  EXPECT_EQ(changes(), 1u);
  // The permit is back by the time the reply arrives.
  EXPECT_EQ(classifier().run_permit().available(), 1u);

  // An empty list removes nothing but still counts as a success, so the event count rises from 1
  // to 2.
  EXPECT_EQ(ok("local_classification_delete_labels", {{"tagIds", json::array()}}), json());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_EQ(changes(), 2u);

  // In turn: tagIds missing, a string where an array belongs, and an array holding a number.
  for (const json& args : {json::object(), json{{"tagIds", "t3"}}, json{{"tagIds", {1}}}}) {
    EXPECT_FALSE(call("local_classification_delete_labels", args).ok) << args;
  }
  EXPECT_EQ(changes(), 2u);
}

// The deletion is all or nothing: the plain label comes first in the list and still survives
// because the second one is protected.
TEST_F(ClassificationLabelsTest, AProtectedLabelRefusesTheWholeDeletion) {
  add_asset({.id = "V"});
  exec("INSERT INTO tags (id, name) VALUES ('ai', '#ai生成'), ('t', 'plain')");
  replication_source("V", "ai");
  EXPECT_EQ(rejected("local_classification_delete_labels", {{"tagIds", {"t", "ai"}}}),
            "视频复刻的 #ai生成 标签不能删除");
  EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), 2);
  EXPECT_EQ(changes(), 0u);
  // A refusal has to give the permit back too, or later runs would stay blocked.
  EXPECT_EQ(classifier().run_permit().available(), 1u);
}

// A, H and V belong to project P, with H hidden; B exists only in the library.
TEST_F(ClassificationLabelsTest, ExamplesCheckTheProjectFirst) {
  add_asset({.id = "A"});
  add_asset({.id = "B"});
  add_asset({.id = "H", .hidden = true});
  add_asset({.id = "V"});
  add_project("P", "p");
  add_member("P", "A");
  add_member("P", "H");
  add_member("P", "V");
  exec("INSERT INTO tags (id, name) VALUES ('t', 'cat'), ('ai', '#ai生成')");
  replication_source("V", "ai");

  struct Case {
    const char* name;
    json args;
    std::string error;
  };
  // The first case is wrong in several ways at once, with an unknown tag and an asset outside the
  // project, yet the project error is the one reported. That pins the order of the checks.
  const Case cases[] = {
      {"an unknown project, before anything else",
       {{"tagId", "gone"}, {"assetIds", {"B"}}, {"positive", true}, {"projectId", "nope"}},
       "项目已不存在"},
      {"an asset outside the project",
       {{"tagId", "t"}, {"assetIds", {"A", "B"}}, {"positive", true}, {"projectId", "P"}},
       "所选素材不属于当前项目"},
      {"a hidden member counts as outside",
       {{"tagId", "t"}, {"assetIds", {"H"}}, {"positive", false}, {"projectId", "P"}},
       "所选素材不属于当前项目"},
      {"no assets pass the project check and meet the count rule",
       {{"tagId", "t"}, {"assetIds", json::array()}, {"positive", true}, {"projectId", "P"}},
       "请选择 1–100 张示例素材"},
      {"the protected label of a replication source stays",
       {{"tagId", "ai"}, {"assetIds", {"V"}}, {"positive", false}, {"projectId", "P"}},
       "视频复刻素材的 #ai生成 标签不能取消"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejected("local_classification_example", c.args), c.error) << c.name;
  }
  // Counts only tag t, because the replication source already holds one link to ai.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags WHERE tag_id='t'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tag_rejections"), 0);
  EXPECT_EQ(changes(), 0u);

  // A positive example links the tag to the asset, and the success brings the first event.
  EXPECT_EQ(ok("local_classification_example",
               {{"tagId", "t"}, {"assetIds", {"A"}}, {"positive", true}, {"projectId", "P"}}),
            json());
  EXPECT_EQ(changes(), 1u);
  // Without a project (absent or null) the whole library is in scope, hidden assets too.
  EXPECT_EQ(ok("local_classification_example",
               {{"tagId", "t"}, {"assetIds", {"B", "H"}}, {"positive", false}}),
            json());
  EXPECT_EQ(ok("local_classification_example",
               {{"tagId", "t"}, {"assetIds", {"V"}}, {"positive", true}, {"projectId", nullptr}}),
            json());
  // Positive examples became manual links for A and V.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags WHERE tag_id='t' AND origin='manual'"), 2);
  // Negative examples are kept as rejections, here for B and the hidden H.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_tag_rejections WHERE tag_id='t'"), 2);
  // One event for each of the three successful calls, however many assets a call named.
  EXPECT_EQ(changes(), 3u);

  // In turn: no tagId, a string for positive, and no assetIds.
  for (const json& args : {json{{"assetIds", {"A"}}, {"positive", true}},
                           json{{"tagId", "t"}, {"assetIds", {"A"}}, {"positive", "yes"}},
                           json{{"tagId", "t"}, {"positive", true}}}) {
    EXPECT_FALSE(call("local_classification_example", args).ok) << args;
  }
}

}  // namespace
}  // namespace qv::commands::testing
