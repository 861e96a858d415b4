/*
 * Checks project rows in the library database and the file handling around them: inserting and
 * summarising projects, linking assets, choosing the folder imports go to, keeping the active
 * project and moving a file without replacing another. Tests set up unusual rows with direct SQL,
 * call the function and read the result back through the function or the tables. Lookups tell "not
 * found" from failure by returning an empty optional inside a successful result.
 */
#include "core/projects/projects.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/test_library.h"
#include "core/file_workspace/state.h"

namespace qv::core::projects {
namespace {

using test::TestLibrary;

TEST(Projects, InsertSetsManualTitleAndRefusesDuplicateKey) {
  TestLibrary c;
  ASSERT_TRUE(insert_project(c.db(), "p1", "默认名称", "/w/a", "key-a", "blank"));
  EXPECT_EQ(c.text("SELECT title_source FROM projects WHERE id='p1'"), "manual");
  // SQLite gives 1 for a true comparison. The three times have to be one value, which separate
  // clock reads would not guarantee.
  EXPECT_EQ(c.count("SELECT created_at=updated_at AND updated_at=last_opened_at FROM projects"), 1);
  // Id, name and path all differ from the first project, so the refusal rests on the repeated key
  // alone.
  auto dup = insert_project(c.db(), "p2", "n", "/w/b", "key-a", "user");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM projects"), 1);
}

TEST(Projects, SummaryCountsVisibleMembersAndSerialisesInOrder) {
  TestLibrary c;
  // The outer value is the result and the inner one the optional: an unknown project is a
  // successful lookup that found nothing.
  EXPECT_FALSE(*get_project_summary(c.db(), "none"));
  c.add_project("p1");
  c.add_asset_row({.id = "hidden", .width = 1, .height = 1, .library_hidden = 1});
  c.exec("INSERT INTO project_assets VALUES ('p1','hidden',1); UPDATE projects SET archived_at=9;");
  auto s = get_project_summary(c.db(), "p1");
  ASSERT_TRUE(s && *s);
  // The membership row exists, but its asset is hidden and so is not counted.
  EXPECT_EQ((*s)->asset_count, 0);
  // The text is compared whole, so the order of the fields is part of what is checked; a renamed,
  // added or moved field fails here.
  EXPECT_EQ(serialize_project_summary(**s),
            R"({"id":"p1","name":"p1","workspace_path":"/w/p1","created_at":100,"asset_count":0,)"
            R"("kind":"user","title_source":"manual","updated_at":100,"last_opened_at":100,)"
            R"("archived_at":9})");
  c.add_asset_row({.id = "shown"});
  c.exec(
      "INSERT INTO project_assets VALUES ('p1','shown',1); UPDATE projects SET archived_at=NULL;");
  s = get_project_summary(c.db(), "p1");
  EXPECT_EQ((*s)->asset_count, 1);
  const auto text = serialize_project_summary(**s);
  // A missing archive time is written as null and not left out, so readers can rely on the field
  // being there.
  EXPECT_TRUE(text.ends_with(R"("archived_at":null})")) << text;
}

TEST(Projects, NullTimestampIsARowConversionError) {
  TestLibrary c;
  c.add_project("p1");
  c.exec("UPDATE projects SET last_opened_at=NULL");
  auto s = get_project_summary(c.db(), "p1");
  ASSERT_FALSE(s);
  // The index is the column's position in the summary query, counted from zero, so changing the
  // query's columns can change this text.
  EXPECT_EQ(format_app_error(s.error()),
            "db: Invalid column type Null at index: 7, name: last_opened_at");
}

TEST(Projects, LinkAssetsCountsNewMembershipsAndShowsExternalMembers) {
  TestLibrary c;
  c.add_project("p1");
  c.add_asset_row({.id = "lib"});
  c.add_asset_row({.id = "ext", .width = 1, .height = 1, .library_hidden = 1});
  c.add_asset_row({.id = "canvas_only", .width = 1, .height = 1, .library_hidden = 1});
  c.exec("INSERT INTO external_assets (asset_id,fingerprint,library_member) VALUES ('ext','f',0);");
  // The trigger keeps a non-member external reference hidden.
  c.exec("UPDATE assets SET library_hidden=0 WHERE id='ext'");
  // Confirms the starting point: the direct update above had no effect, so a later change to
  // visible must come from linking.
  EXPECT_EQ(c.count("SELECT library_hidden FROM assets WHERE id='ext'"), 1);

  auto n = link_assets_to_project(c.db(), "p1", {"lib", "ext", "canvas_only"});
  ASSERT_TRUE(n) << format_app_error(n.error());
  EXPECT_EQ(*n, 3u);
  // Both assets are members already, and the result counts new memberships, not the ids passed in.
  EXPECT_EQ(*link_assets_to_project(c.db(), "p1", {"lib", "ext"}), 0u);
  EXPECT_EQ(c.count("SELECT library_hidden FROM assets WHERE id='ext'"), 0);
  EXPECT_EQ(c.count("SELECT library_member FROM external_assets WHERE asset_id='ext'"), 1);
  // This asset is linked as well but has no row in external_assets, so it stays hidden: linking by
  // itself does not make a hidden asset visible.
  EXPECT_EQ(c.count("SELECT library_hidden FROM assets WHERE id='canvas_only'"), 1);
  EXPECT_EQ(*link_assets_to_project(c.db(), "p1", {}), 0u);
}

TEST(Projects, LinkIsAllOrNothingAndChecksTheProject) {
  TestLibrary c;
  c.add_project("p1");
  c.add_asset_row({.id = "a1"});
  // "a1" is valid and comes first, so the empty table below shows that its row was undone when
  // "missing" failed.
  auto bad = link_assets_to_project(c.db(), "p1", {"a1", "missing"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(c.count("SELECT COUNT(*) FROM project_assets"), 0);
  // The list is empty, yet the call fails: the project is checked even when there is nothing to
  // link.
  auto gone = link_assets_to_project(c.db(), "nope", {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(format_app_error(gone.error()), "not found: project nope");
}

TEST(Projects, ResolveTargetProjectPointsImportsAtTheProjectFolder) {
  TestLibrary c;
  c.add_project("p-1");
  c.exec("UPDATE projects SET name='海报' WHERE id='p-1'");
  assets::LibraryPaths paths;
  paths.root = c.dir() / "lib";
  // Set to a folder of its own so that the checks can tell a path left alone from one that was
  // replaced.
  paths.store_dir = c.dir() / "elsewhere";
  EXPECT_EQ(resolve_target_project(paths, nullptr, c.db(), "p-1")->store_dir, paths.store_dir)
      << "without a data-folder state nothing changes";

  const auto root = c.dir() / "data";
  file_workspace::FileWorkspaceState data_folder(c.dir() / "file-workspace.json", root,
                                                 file_workspace::FileWorkspaceConfig{});
  // With a data folder but no project chosen, imports keep their usual place.
  auto same = resolve_target_project(paths, &data_folder, c.db(), std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->store_dir, paths.store_dir);

  // Resolving also creates the folder, named from the project's name and id: "海报" and "p-1" give
  // "海报-p-1".
  auto target = resolve_target_project(paths, &data_folder, c.db(), "p-1");
  ASSERT_TRUE(target) << format_app_error(target.error());
  ASSERT_TRUE(target->store_dir);
  EXPECT_TRUE(std::filesystem::is_directory(*target->store_dir));
  EXPECT_EQ(target->store_dir->filename(), "海报-p-1");

  // An import aimed at a project that has no row fails instead of quietly landing in the general
  // store.
  auto gone = resolve_target_project(paths, &data_folder, c.db(), "deleted");
  ASSERT_FALSE(gone);
  EXPECT_EQ(format_app_error(gone.error()), "目标项目已不存在");
}

TEST(Projects, ActiveProjectStateHoldsACopy) {
  ActiveProjectState state;
  EXPECT_FALSE(get_active_project_id(state));
  set_active_project_id(state, "p1");
  EXPECT_EQ(get_active_project_id(state), "p1");
  set_active_project_id(state, std::nullopt);
  EXPECT_FALSE(get_active_project_id(state));
}

TEST(Projects, MoveFileNeverReplaces) {
  test::ScratchDir dir;
  test::write_file(dir / "a.txt", "A");
  test::write_file(dir / "b.txt", "B");
  // The two files differ in content, so the reads below would show a replaced destination as well
  // as a lost source.
  auto r = move_file_no_overwrite(files::real_file_env(), dir / "a.txt", dir / "b.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(format_app_error(r.error()), "io: destination exists: " + (dir / "b.txt").string());
  EXPECT_EQ(test::read_file(dir / "a.txt"), "A");
  EXPECT_EQ(test::read_file(dir / "b.txt"), "B");

  ASSERT_TRUE(move_file_no_overwrite(files::real_file_env(), dir / "a.txt", dir / "c.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.txt"));
  EXPECT_EQ(test::read_file(dir / "c.txt"), "A");

  EXPECT_TRUE(optional_path_exists(dir / "c.txt"));
  EXPECT_FALSE(optional_path_exists(dir / "a.txt"));
  // No path counts as not existing, so an optional column value can be passed straight in.
  EXPECT_FALSE(optional_path_exists(std::nullopt));
}

}  // namespace
}  // namespace qv::core::projects
