/*
 * Runs the folder and collection commands against a real library database and checks the reply,
 * the rows left behind and the events sent. Folders form a tree through parent_id, and an asset
 * sits in at most one of them through its folder_id. Collections are folders of kind collection
 * whose members are rows in asset_collections, so one asset can be in several. Ids returned by the
 * create calls feed the later ones, and event counts add up over a test, so the order of calls
 * matters.
 */
#include <gtest/gtest.h>

#include "library_fixture.h"
#include "support/ids.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

class FoldersTest : public LibraryCommandsTest {};

TEST_F(FoldersTest, CreateListRenameAndDeleteFolders) {
  // The blanks around the name are stored as given; the sorted list below shows them again.
  const std::string top = ok("create_folder", {{"name", " b "}});
  const std::string child = ok("create_folder", {{"name", "B"}, {"parentId", top}});
  const std::string smart = ok("create_smart_folder", {{"name", "中文"}, {"smartQuery", "tag:x"}});
  EXPECT_TRUE(ids::is_ulid(top)) << top;
  EXPECT_LT(top, smart);                 // later ids sort after earlier ones (at least as late)
  ok("create_folder", {{"name", "B"}});  // names need not be unique

  // The root folder, 全部, is listed like the others and gets no special place. Names sort by their
  // characters: the leading blank of the first comes before B, and 中 comes before 全.
  auto list = ok("list_folders");
  Ids names;
  for (const auto& f : list) names.push_back(f["name"]);
  EXPECT_EQ(names, (Ids{" b ", "B", "B", "中文", "全部"}));
  auto r = call("list_folders");
  // Looks at the raw reply, because parsing into json sorts the members and would hide the order
  // in which they were written.
  EXPECT_NE(
      r.text.find(R"({"id":")" + smart +
                  R"(","name":"中文","parent_id":null,"kind":"smart","smart_query":"tag:x"})"),
      std::string::npos)
      << r.text;
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='" + top + "' AND parent_id IS NULL"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM folders WHERE id='" + child + "' AND parent_id='" + top + "'"),
      1);

  // root and unknown ids: success without change.
  EXPECT_TRUE(ok("rename_folder", {{"id", "root"}, {"name", "x"}}).is_null());
  EXPECT_TRUE(ok("delete_folder", {{"id", "root"}}).is_null());
  EXPECT_TRUE(ok("rename_folder", {{"id", "nope"}, {"name", "x"}}).is_null());
  EXPECT_TRUE(ok("delete_folder", {{"id", "nope"}}).is_null());
  // The rename of root above answered with success, so the stored name is what proves that it had
  // no effect.
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE id='root' AND name='全部'"), 1);

  ok("rename_folder", {{"id", child}, {"name", "renamed"}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders WHERE name='renamed'"), 1);

  // The missing parent is caught by the database's foreign key, and its message reaches the caller
  // behind a db prefix.
  EXPECT_EQ(rejected("create_folder", {{"name", "x"}, {"parentId", "missing"}}),
            "db: FOREIGN KEY constraint failed");
  EXPECT_FALSE(call("create_folder", json::object()).ok);
  // Covers the whole test: creating, renaming and deleting plain folders announces nothing, while
  // create_collection does send an event.
  EXPECT_TRUE(app_.events().empty());
}

// Builds top, mid and leaf as a chain, with assets on the two lower levels, so a delete that
// handled direct children alone would leave leaf behind.
TEST_F(FoldersTest, DeletingAFolderRemovesItsSubtreeAndUnfilesItsAssets) {
  const std::string top = ok("create_folder", {{"name", "top"}});
  const std::string mid = ok("create_folder", {{"name", "mid"}, {"parentId", top}});
  const std::string leaf = ok("create_folder", {{"name", "leaf"}, {"parentId", mid}});
  const std::string other = ok("create_folder", {{"name", "other"}});
  add_asset({.id = "A", .folder_id = mid});
  add_asset({.id = "B", .folder_id = leaf});
  add_asset({.id = "C", .folder_id = other});

  ok("delete_folder", {{"id", top}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM folders"), 2);  // root and other
  // A and B outlive their folders and become unfiled; deleting a folder does not delete assets.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE folder_id IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE id='C' AND folder_id='" + other + "'"), 1);
}

TEST_F(FoldersTest, MovingAssetsIsAllOrNothingAndAnnounced) {
  const std::string f = ok("create_folder", {{"name", "f"}});
  add_asset({.id = "A"});
  add_asset({.id = "B"});

  EXPECT_TRUE(
      ok("move_assets_to_folder", {{"assetIds", {"A", "X", "B"}}, {"folderId", f}}).is_null());
  // X does not exist and is passed over, so two of the three ids are moved and the call still
  // succeeds.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE folder_id='" + f + "'"), 2);
  // One event with a null payload stands for the whole batch, not one per asset.
  EXPECT_EQ(events("library://assets-changed"), std::vector<json>{nullptr});

  EXPECT_EQ(rejected("move_assets_to_folder", {{"assetIds", {"A"}}, {"folderId", "missing"}}),
            "db: FOREIGN KEY constraint failed");
  // A is still in its old folder after the failed move, and the failure sent no event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE folder_id='" + f + "'"), 2);
  EXPECT_EQ(events("library://assets-changed").size(), 1u);

  // Nothing to move: still a success with its event; unknown assets with a bad folder too.
  ok("move_assets_to_folder", {{"assetIds", json::array()}, {"folderId", "missing"}});
  // X matches no row, so no folder id is written and the foreign key has nothing to object to.
  // That is why the bad folder passes here and fails for A above.
  ok("move_assets_to_folder", {{"assetIds", {"X"}}, {"folderId", "missing"}});
  EXPECT_EQ(events("library://assets-changed").size(), 3u);
}

TEST_F(FoldersTest, CollectionsHoldDirectMembershipsOnly) {
  const std::string c = ok("create_collection", {{"name", "Coll"}});
  // A ULID is written as 26 characters.
  EXPECT_EQ(c.size(), 26u);
  EXPECT_EQ(events("library://assets-changed").size(), 1u);
  // Inserted by SQL to get a fixed id under the new collection. It bypasses the commands and so
  // adds nothing to the event count.
  exec("INSERT INTO folders (id, name, parent_id, kind) VALUES ('Sub', 'Sub', '" + c +
       "', 'collection')");
  const std::string plain = ok("create_folder", {{"name", "plain"}});
  add_asset({.id = "A", .folder_id = plain});
  add_asset({.id = "B"});

  // The list is flat: the nested collection stands beside its parent and points to it through
  // parent_id. The plain folder and the root are left out.
  auto collections = ok("list_collections");
  EXPECT_EQ(collections, json::parse(R"([{"id":")" + c +
                                     R"(","name":"Coll","parent_id":null,"kind":"collection",
      "smart_query":null},{"id":"Sub","name":"Sub","parent_id":")" +
                                     c + R"(","kind":"collection","smart_query":null}])"));

  ok("add_asset_to_collection", {{"assetId", "A"}, {"collectionId", "Sub"}});
  // Marks the row with a time no real call would write. If adding the asset again replaced the
  // row, the 7 would be gone.
  exec("UPDATE asset_collections SET created_at = 7");
  ok("add_asset_to_collection", {{"assetId", "A"}, {"collectionId", "Sub"}});
  EXPECT_EQ(count("SELECT created_at FROM asset_collections WHERE asset_id='A'"), 7);
  // The sub-collection is listed, its parent is not.
  EXPECT_EQ(ids(ok("list_asset_collections", {{"assetId", "A"}})), Ids{"Sub"});
  EXPECT_EQ(ids(ok("list_asset_collections", {{"assetId", "B"}})), Ids{});
  EXPECT_EQ(ids(ok("list_asset_collections", {{"assetId", "nobody"}})), Ids{});

  const std::string kind_error =
      "db: asset_collections.folder_id must reference a collection folder";
  // An id that does not exist gets the same kind error as a folder of the wrong kind, because the
  // kind check answers before the foreign key does.
  for (const std::string& target : {plain, std::string("root"), std::string("nope")}) {
    EXPECT_EQ(rejected("add_asset_to_collection", {{"assetId", "A"}, {"collectionId", target}}),
              kind_error);
  }
  EXPECT_EQ(rejected("add_asset_to_collection", {{"assetId", "X"}, {"collectionId", c}}),
            "db: FOREIGN KEY constraint failed");

  ok("add_asset_to_collection", {{"assetId", "A"}, {"collectionId", c}});
  // Removing from the parent leaves the sub-collection's membership.
  ok("remove_asset_from_collection", {{"assetId", "A"}, {"collectionId", c}});
  // B was not a member, yet the call succeeds and sends its event, which the total of six
  // includes.
  ok("remove_asset_from_collection", {{"assetId", "B"}, {"collectionId", c}});
  EXPECT_EQ(ids(ok("list_asset_collections", {{"assetId", "A"}})), Ids{"Sub"});
  // create, add, add, add, remove, remove: failures emit nothing.
  EXPECT_EQ(events("library://assets-changed").size(), 6u);

  // Deleting the parent takes Sub with it and so A's last membership too, while A keeps the plain
  // folder it is filed in.
  ok("delete_folder", {{"id", c}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_collections"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE id='A' AND folder_id='" + plain + "'"), 1);
}

}  // namespace
}  // namespace qv::commands::testing
