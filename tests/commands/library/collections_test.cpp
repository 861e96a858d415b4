#include <gtest/gtest.h>

#include "library_fixture.h"
#include "support/ids.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;

class CollectionTreeTest : public LibraryCommandsTest {
 protected:
  std::string save(json args) { return ok("save_collection_node", std::move(args)); }
  std::int64_t changed() {
    return static_cast<std::int64_t>(events("library://assets-changed").size());
  }
};

TEST_F(CollectionTreeTest, NamesAreTrimmedAndCountedInCharacters) {
  const std::string id = save({{"name", " \u3000 秋天 \t"}});
  EXPECT_TRUE(ids::is_ulid(id)) << id;
  EXPECT_EQ(lib_.text("SELECT name FROM folders WHERE id='" + id + "'"), "秋天");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='" + id +
                  "' AND kind='collection' AND parent_id IS NULL AND created_at>0"),
            1);

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "字";
  save({{"name", hundred}});
  const std::int64_t before = count("SELECT COUNT(*) FROM folders");
  const std::int64_t events_before = changed();
  for (const std::string& bad : {hundred + "字", std::string(" \u3000\u00a0 "), std::string()}) {
    EXPECT_EQ(rejected("save_collection_node", {{"name", bad}}), "集合名称须为 1–100 个字符");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), before);
  EXPECT_EQ(changed(), events_before);  // no event after a failure
  EXPECT_FALSE(call("save_collection_node", json::object()).ok);
}

TEST_F(CollectionTreeTest, MovesKeepTheTreeATree) {
  const std::string a = save({{"name", "A"}});
  const std::string b = save({{"name", "B"}, {"parentId", a}});
  const std::string c = save({{"name", "C"}, {"parentId", b}});
  exec("INSERT INTO folders(id,name,kind) VALUES('plain','plain','folder')");

  EXPECT_EQ(rejected("save_collection_node", {{"id", a}, {"name", "A"}, {"parentId", c}}),
            "集合不能放入自身或其子集合");
  EXPECT_EQ(rejected("save_collection_node", {{"id", a}, {"name", "A"}, {"parentId", a}}),
            "集合不能放入自身或其子集合");
  // The id is tested before the parent.
  EXPECT_EQ(
      rejected("save_collection_node", {{"id", "plain"}, {"name", "x"}, {"parentId", "gone"}}),
      "集合已不存在");
  EXPECT_EQ(rejected("save_collection_node", {{"id", a}, {"name", "x"}, {"parentId", "plain"}}),
            "集合已不存在");
  EXPECT_EQ(lib_.text("SELECT name FROM folders WHERE id='plain'"), "plain");

  EXPECT_EQ(save({{"id", c}, {"name", " renamed "}}), c);  // no parent: to the top level
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='" + c +
                  "' AND parent_id IS NULL AND name='renamed'"),
            1);
  EXPECT_EQ(save({{"id", a}, {"name", "A"}, {"parentId", c}}), a);  // now legal
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='" + a + "' AND parent_id='" + c + "'"),
            1);
}

TEST_F(CollectionTreeTest, MembershipIsAllOrNothingAndRemovalWalksDown) {
  add_asset({.id = "A"});
  add_asset({.id = "B"});
  const std::string top = save({{"name", "top"}});
  const std::string mid = save({{"name", "mid"}, {"parentId", top}});
  const std::string leaf = save({{"name", "leaf"}, {"parentId", mid}});
  const std::string other = save({{"name", "other"}});
  for (const auto& c : {top, mid, leaf, other}) {
    ok("set_collection_members", {{"id", c}, {"assetIds", {"A"}}, {"added", true}});
  }
  exec("UPDATE asset_collections SET created_at=7");
  ok("set_collection_members", {{"id", mid}, {"assetIds", {"A"}}, {"added", true}});
  EXPECT_EQ(count("SELECT created_at FROM asset_collections WHERE folder_id='" + mid + "'"), 7);

  const std::int64_t events_before = changed();
  EXPECT_EQ(rejected("set_collection_members",
                     {{"id", other}, {"assetIds", {"B", "missing"}}, {"added", true}}),
            "db: FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_collections WHERE asset_id='B'"), 0);
  EXPECT_EQ(rejected("set_collection_members",
                     {{"id", "plain"}, {"assetIds", json::array()}, {"added", true}}),
            "集合已不存在");
  EXPECT_EQ(changed(), events_before);

  ok("set_collection_members", {{"id", mid}, {"assetIds", {"A"}}, {"added", false}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_collections WHERE folder_id IN ('" + mid + "','" +
                  leaf + "')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_collections WHERE folder_id IN ('" + top + "','" +
                  other + "')"),
            2);

  EXPECT_TRUE(
      ok("set_collection_members", {{"id", top}, {"assetIds", json::array()}, {"added", false}})
          .is_null());
  EXPECT_EQ(changed(), events_before + 2);
}

TEST_F(CollectionTreeTest, DeletingACollectionTakesItsSubtreeButNoAsset) {
  add_asset({.id = "A"});
  const std::string top = save({{"name", "top"}});
  const std::string mid = save({{"name", "mid"}, {"parentId", top}});
  const std::string leaf = save({{"name", "leaf"}, {"parentId", mid}});
  const std::string other = save({{"name", "other"}});
  for (const auto& c : {leaf, other}) {
    ok("set_collection_members", {{"id", c}, {"assetIds", {"A"}}, {"added", true}});
  }
  exec("INSERT INTO folders(id,name,kind) VALUES('plain','plain','folder')");
  EXPECT_EQ(rejected("delete_collection_node", {{"id", "plain"}}), "集合已不存在");
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='plain'"), 1);

  EXPECT_TRUE(ok("delete_collection_node", {{"id", top}}).is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE kind='collection'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_collections"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE id='A'"), 1);
}

}  // namespace
}  // namespace qv::commands::testing
