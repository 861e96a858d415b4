/*
 * Drives the project commands through the dispatcher and checks replies, database rows, files on
 * disk and the events sent. A common fixture adds helpers for events, titles and key order; one
 * fixture derived from it prepares a project with an exclusive and a shared picture for deletion,
 * and another a file workspace and picture folders for creation and refresh. Event counts run from
 * the start of a test, so the order of calls matters wherever they are compared. Refused commands
 * are checked for leaving rows, files and events as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/command_deps.h"
#include "common/pictures.h"
#include "core/file_workspace/state.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;
namespace fs = std::filesystem;

class ProjectCommandsTest : public LibraryCommandsTest {
 protected:
  // The event names sent so far, in order, from the `from`th on.
  std::vector<std::string> event_names(std::size_t from = 0) const {
    std::vector<std::string> out;
    const auto all = app_.events();
    // An index at or past the end gives an empty list, so a test can skip the events of its
    // earlier steps.
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].name);
    return out;
  }
  // The order is part of the check: the project event goes out before the asset event.
  static std::vector<std::string> both_events() {
    return {"projects://changed", "library://assets-changed"};
  }
  std::string name_of(const std::string& id) {
    // Joins title and origin into one text such as "New|manual", so one comparison covers both.
    return lib_.text("SELECT name || '|' || title_source FROM projects WHERE id='" + id + "'");
  }
  std::optional<std::string> active() const { return active_->get(); }
  // The reply's JSON text as sent, keys in their order.
  std::string reply_text(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << r.text;
    return r.text;
  }
  // The keys of a reply object in the order they were sent.
  static Ids keys_in_order(const std::string& text) {
    Ids keys;
    // ordered_json keeps the keys as sent; plain json would sort them and hide a change of order.
    const auto object = nlohmann::ordered_json::parse(text);
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
  }
};

TEST_F(ProjectCommandsTest, ListShowsOpenProjectsMostRecentlyOpenedFirst) {
  add_asset({.id = "V"});
  add_asset({.id = "H", .hidden = true});
  lib_.add_project({.id = "old", .created_at = 10});
  lib_.add_project({.id = "a", .created_at = 20});
  lib_.add_project({.id = "b", .created_at = 20});  // same times as "a": the later id first
  lib_.add_project({.id = "gone", .created_at = 30, .archived_at = 40});
  lib_.add_project({.id = "hidden-only", .created_at = 5});
  add_member("a", "V");
  add_member("a", "H");
  add_member("hidden-only", "H");
  // Opening time beats creation time: "old" was created at 10, but its 50 puts it ahead of a and b
  // at 20.
  exec("UPDATE projects SET last_opened_at=50 WHERE id='old'");

  const auto list = ok("list_projects");
  EXPECT_EQ(ids(list), (Ids{"old", "b", "a", "hidden-only"}));
  // "a" has a visible and a hidden member, and only the visible one is counted. The project with
  // nothing but a hidden member is still listed, with 0.
  EXPECT_EQ(list[2]["asset_count"], 1);
  EXPECT_EQ(list[3]["asset_count"], 0);
  const auto first = nlohmann::ordered_json::parse(reply_text("list_projects"))[0];
  // The workspace path is taken from the earlier reply because it depends on the scratch folder;
  // the rest of the text is compared literally, key order included.
  EXPECT_EQ(first.dump(),
            R"({"id":"old","name":"old","workspace_path":)" + list[0]["workspace_path"].dump() +
                R"(,"created_at":10,"asset_count":0,"kind":"user","title_source":"manual",)"
                R"("updated_at":10,"last_opened_at":50,"archived_at":null})");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ProjectCommandsTest, TitlesAreTrimmedAndFirstPromptOnlyReplacesTheDefault) {
  lib_.add_project("P");
  lib_.add_project("D");
  // Only a title whose source is "default" may be replaced by the first prompt, so D is put into
  // that state by hand.
  exec("UPDATE projects SET title_source='default' WHERE id='D'");

  // The title is trimmed before it is stored, and the source changes to first_prompt, which is
  // what makes the second attempt return false.
  EXPECT_EQ(ok("project_canvas_title_from_first_prompt", {{"projectId", "D"}, {"title", " 猫 "}}),
            true);
  EXPECT_EQ(name_of("D"), "猫|first_prompt");
  // Once titled, neither the prompt title nor a manual one goes back to the prompt.
  EXPECT_EQ(ok("project_canvas_title_from_first_prompt", {{"projectId", "D"}, {"title", "x"}}),
            false);
  EXPECT_EQ(ok("project_canvas_rename", {{"projectId", "P"}, {"title", "  New  "}}), true);
  EXPECT_EQ(name_of("P"), "New|manual");
  EXPECT_EQ(ok("project_canvas_title_from_first_prompt", {{"projectId", "P"}, {"title", "x"}}),
            false);
  EXPECT_EQ(name_of("P"), "New|manual");
  // An unknown project is reported as false, not as a rejection.
  EXPECT_EQ(ok("project_canvas_rename", {{"projectId", "nope"}, {"title", "t"}}), false);

  for (const char* command : {"project_canvas_rename", "project_canvas_title_from_first_prompt"}) {
    // A tab and an ideographic space count as blank. P already has a manual title, for which the
    // prompt command would return false, so the rejection shows that the title is checked before
    // the project's state.
    EXPECT_EQ(rejected(command, {{"projectId", "P"}, {"title", " \t\u3000"}}),
              "project canvas: project title must not be empty")
        << command;
  }
  EXPECT_EQ(name_of("P"), "New|manual");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ProjectCommandsTest, SetActiveProjectOpensTheProjectOrLeavesTheStateAlone) {
  // A starts without a canvas so that the test can see one being made when the project is opened.
  lib_.add_project({.id = "A", .with_canvas = false});
  lib_.add_project({.id = "B", .created_at = 200});

  EXPECT_EQ(ok("set_active_project", {{"projectId", "A"}}), nullptr);
  EXPECT_EQ(active(), "A");
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_canvases WHERE project_id='A'"), 1);
  // The opening time must pass 200, when B was created, for A to move ahead of B in the list
  // below.
  EXPECT_GT(count("SELECT last_opened_at FROM projects WHERE id='A'"), 200);
  EXPECT_EQ(ids(ok("list_projects")), (Ids{"A", "B"}));

  EXPECT_EQ(rejected("set_active_project", {{"projectId", "missing"}}),
            "not found: project missing");
  // The failed call must not clear or replace the project opened before.
  EXPECT_EQ(active(), "A");
  // Archived projects may still be opened.
  exec("UPDATE projects SET archived_at=5 WHERE id='B'");
  ok("set_active_project", {{"projectId", "B"}});
  EXPECT_EQ(active(), "B");

  // Null closes the active project instead of naming one.
  EXPECT_EQ(ok("set_active_project", {{"projectId", nullptr}}), nullptr);
  EXPECT_EQ(active(), std::nullopt);
}

TEST_F(ProjectCommandsTest, AddIsAllOrNothingAndCountsNewMembershipsOnly) {
  lib_.add_project("P");
  add_asset({.id = "A"});
  add_asset({.id = "B"});
  add_member("P", "A");

  // A is already a member and B is named twice, so only one new row is counted.
  EXPECT_EQ(ok("add_assets_to_project", {{"projectId", "P"}, {"assetIds", {"A", "B", "B"}}}), 1);
  EXPECT_EQ(event_names(), both_events());
  EXPECT_EQ(ok("add_assets_to_project", {{"projectId", "P"}, {"assetIds", json::array()}}), 0);
  // An empty list adds nothing but still sends both events, two calls making four.
  EXPECT_EQ(event_names().size(), 4U);

  add_asset({.id = "C"});
  const auto before = app_.events().size();
  const auto unknown_asset =
      rejected("add_assets_to_project", {{"projectId", "P"}, {"assetIds", {"C", "ghost"}}});
  // rfind with position 0 tests for the prefix only, leaving the text of the database message
  // open.
  EXPECT_EQ(unknown_asset.rfind("db: ", 0), 0U) << unknown_asset;
  // C is valid and comes before the unknown id, so a row for it would remain if the additions were
  // not undone together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_assets WHERE asset_id='C'"), 0);
  // The project is checked even when there is nothing to add.
  EXPECT_EQ(rejected("add_assets_to_project", {{"projectId", "nope"}, {"assetIds", json::array()}}),
            "not found: project nope");
  // Neither refused call sends an event.
  EXPECT_EQ(app_.events().size(), before);
}

TEST_F(ProjectCommandsTest, AddingAnExternalReferenceMakesItALibraryMemberEvenWhenAlreadyLinked) {
  lib_.add_project("P");
  add_asset({.id = "E", .hidden = true});
  // The asset starts as a hidden external reference outside the library, and the membership added
  // below exists before the command runs.
  exec("INSERT INTO external_assets (asset_id, fingerprint, library_member) VALUES ('E','f',0)");
  add_member("P", "E");

  // The reply is 0 because no membership is new, yet the command must still make the asset a
  // library member and unhide it. Stopping early at an existing link would skip that.
  EXPECT_EQ(ok("add_assets_to_project", {{"projectId", "P"}, {"assetIds", {"E"}}}), 0);
  EXPECT_EQ(count("SELECT library_member FROM external_assets WHERE asset_id='E'"), 1);
  EXPECT_EQ(count("SELECT library_hidden FROM assets WHERE id='E'"), 0);
}

TEST_F(ProjectCommandsTest, RemoveOnlyDropsMembershipRows) {
  lib_.add_project("P");
  add_asset({.id = "A"});
  add_asset({.id = "B", .hidden = true});
  add_member("P", "A");
  add_member("P", "B");
  // A canvas node showing A, to prove that leaving the project does not take the picture off the
  // canvas.
  exec(
      "INSERT INTO canvas_nodes (id, project_id, kind, asset_id, role, payload_json, x, y, width, "
      "height, created_at, updated_at) VALUES ('n1', 'P', 'asset', 'A', 'reference', "
      "'{\"schema_version\":1}', 0, 0, 10, 10, 1, 1)");
  // Read before the removal so that the later comparison shows the canvas was not touched.
  const auto canvas_stamp = count("SELECT updated_at FROM project_canvases WHERE project_id='P'");

  // The repeated A counts once and the id that is no member is ignored, so A and B give 2.
  EXPECT_EQ(ok("remove_assets_from_project",
               {{"projectId", "P"}, {"assetIds", {"A", "A", "B", "not-a-member"}}}),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 2);
  // Removal does not unhide B, unlike adding an external reference.
  EXPECT_EQ(count("SELECT library_hidden FROM assets WHERE id='B'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE id='n1' AND hidden_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT updated_at FROM project_canvases WHERE project_id='P'"), canvas_stamp);

  // Nothing to remove, or no such project: 0, and both events all the same.
  EXPECT_EQ(ok("remove_assets_from_project", {{"projectId", "nope"}, {"assetIds", {"A"}}}), 0);
  EXPECT_EQ(event_names().size(), 4U);
}

// Prepares project P with two pictures, "mine" used by P alone and "shared" used by Other too, so
// that deletion has one file to remove and one to preserve. Its helpers act on P.
class ProjectDeletionCommandsTest : public ProjectCommandsTest {
 protected:
  ProjectDeletionCommandsTest() {
    lib_.add_project("P");
    lib_.add_project("Other");
    lib_.add_thread("P", "t1");
    // Real pictures in the library's own folder, as an import leaves them.
    mine_ = test::write_photo(lib_.store_path("mine"), 64, 48, 1);
    shared_ = test::write_photo(lib_.store_path("shared"), 64, 48, 2);
    lib_.add_asset_at("mine", mine_);
    lib_.add_asset_at("shared", shared_);
    add_member("P", "mine");
    add_member("P", "shared");
    add_member("Other", "shared");
  }
  json impact() { return ok("project_delete_impact", {{"projectId", "P"}}); }
  json remove(const std::string& mode, json confirmation = json()) {
    json args = {{"projectId", "P"}, {"mode", mode}};
    // A null confirmation leaves the argument out altogether, which is how a missing token is
    // tested.
    if (!confirmation.is_null()) args["confirmation"] = confirmation;
    return ok("delete_project", args);
  }
  std::string refuse(const std::string& mode, json confirmation) {
    json args = {{"projectId", "P"}, {"mode", mode}};
    if (!confirmation.is_null()) args["confirmation"] = confirmation;
    return rejected("delete_project", args);
  }
  // Holds only while the test has sent no event, since it looks at the whole event record.
  void expect_untouched() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id='P'"), 1);
    EXPECT_TRUE(fs::exists(mine_));
    EXPECT_TRUE(app_.events().empty());
  }
  fs::path mine_;
  fs::path shared_;
};

TEST_F(ProjectDeletionCommandsTest, ImpactShowsCountsAndAPlanWithoutWriting) {
  const auto i = impact();
  // P's two members split into one exclusive and one preserved as shared, matching the
  // project_asset_count of 2 below.
  EXPECT_EQ(i["physical"]["exclusive_asset_count"], 1);
  EXPECT_EQ(i["physical"]["exclusive_file_count"], 1);
  EXPECT_EQ(i["physical"]["preserved_shared_count"], 1);
  EXPECT_EQ(i["physical"]["preserved_unsafe_count"], 0);
  // Only the length of the token is fixed here; its value is read from the reply when needed.
  EXPECT_EQ(i["physical"]["confirmation"].get<std::string>().size(), 64U);
  EXPECT_EQ(keys_in_order(reply_text("project_delete_impact", {{"projectId", "P"}})),
            (Ids{"physical", "project_asset_count", "thread_count", "node_count",
                 "running_generation_count", "running_agent_count"}));
  EXPECT_EQ(i["project_asset_count"], 2);
  EXPECT_EQ(i["thread_count"], 1);
  EXPECT_EQ(i["node_count"], 0);
  EXPECT_EQ(rejected("project_delete_impact", {{"projectId", "nope"}}), "not found: project nope");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ProjectDeletionCommandsTest, UnknownModesAndStaleConfirmationsDeleteNothing) {
  // Modes are compared exactly: a capital letter or a trailing blank makes an unknown mode, and it
  // is refused before the confirmation matters.
  for (const char* mode : {"Keep", "delete", "", "keep "}) {
    EXPECT_EQ(refuse(mode, "x"), "不支持的项目删除方式") << mode;
  }
  const std::string stale = "项目素材或文件已变化，请重新打开删除确认";
  // A missing, an empty and a wrong token of the right length get the same answer as an outdated
  // one.
  EXPECT_EQ(refuse("delete_exclusive", json()), stale);
  EXPECT_EQ(refuse("delete_exclusive", ""), stale);
  EXPECT_EQ(refuse("delete_exclusive", std::string(64, '0')), stale);

  // A planned file that changes after the preview makes the token stale.
  const auto token = impact()["physical"]["confirmation"];
  // The temporary stream closes at the end of the statement, so the longer file is on disk before
  // the old token is tried.
  std::ofstream(mine_, std::ios::app) << "more";
  EXPECT_EQ(refuse("delete_exclusive", token), stale);
  expect_untouched();
}

TEST_F(ProjectDeletionCommandsTest, RunningWorkRefusesBothModes) {
  // One running generation task for P, which is where the 1 in the expected message comes from.
  exec(
      "INSERT INTO task_queue (id, kind, payload, status, created_at, project_id) VALUES "
      "('t', 'generate', '{}', 'running', 1, 'P')");
  const auto i = impact();
  EXPECT_EQ(i["running_generation_count"], 1);
  const std::string busy =
      "项目仍有未完成任务（生成 1，Agent 0），请等待任务终态且已接受结果完成入库后再删除";
  EXPECT_EQ(refuse("keep", json()), busy);
  // A current token does not help: running work refuses the deletion in either mode.
  EXPECT_EQ(refuse("delete_exclusive", i["physical"]["confirmation"]), busy);
  expect_untouched();
}

TEST_F(ProjectDeletionCommandsTest, KeepIgnoresTheConfirmationAndKeepsEveryAsset) {
  active_->replace("Other");
  // The wrong token is sent on purpose; only delete_exclusive looks at it.
  const auto out = reply_text("delete_project",
                              {{"projectId", "P"}, {"mode", "keep"}, {"confirmation", "wrong"}});
  // In this mode preserved_shared counts both members, "mine" included, although no other project
  // uses it.
  EXPECT_EQ(out, R"({"cleanup_pending":[],"removed_members":2,"deleted_assets":0,)"
                 R"("preserved_shared":2,"moved_assets":0,"failed_moves":[]})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id='P'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 2);
  EXPECT_TRUE(fs::exists(mine_));
  EXPECT_EQ(event_names(), both_events());
  EXPECT_EQ(active(), "Other");  // another project's deletion leaves the open one alone
}

TEST_F(ProjectDeletionCommandsTest, DeleteExclusiveWithTheTokenRemovesOnlyWhatOnlyThisProjectUses) {
  active_->replace("P");
  // The token must be fetched before deleting, with no change to the planned file in between.
  const auto token = impact()["physical"]["confirmation"];
  const auto out = remove("delete_exclusive", token);
  EXPECT_EQ(out["deleted_assets"], 1);
  EXPECT_EQ(out["preserved_shared"], 1);
  EXPECT_EQ(out["removed_members"], 2);
  EXPECT_EQ(out["failed_moves"], json::array());
  // The file goes along with its row, while the picture Other still uses keeps its file.
  EXPECT_FALSE(fs::exists(mine_));
  EXPECT_TRUE(fs::exists(shared_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE id='mine'"), 0);
  EXPECT_EQ(event_names(), both_events());
  // Deleting the open project also clears the active state, so nothing points at a project that is
  // gone.
  EXPECT_EQ(active(), std::nullopt);
}

TEST_F(ProjectDeletionCommandsTest, AnEmptyProjectIsDeletedWithItsOwnToken) {
  lib_.add_project("E");
  // A plan with no assets still carries a token, and the deletion has to send it back. The
  // fixture's helpers name P, so the commands are called directly.
  const auto i = ok("project_delete_impact", {{"projectId", "E"}});
  EXPECT_EQ(i["physical"]["exclusive_asset_count"], 0);
  const auto out = ok("delete_project", {{"projectId", "E"},
                                         {"mode", "delete_exclusive"},
                                         {"confirmation", i["physical"]["confirmation"]}});
  EXPECT_EQ(out["removed_members"], 0);
  EXPECT_EQ(out["deleted_assets"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects WHERE id='E'"), 0);
}

}  // namespace
}  // namespace qv::commands::testing

namespace qv::commands::testing {
namespace {

// Adds a file workspace with its root in the scratch folder. It is put into app_.deps after the
// base constructor has registered the commands, so the commands find it there when they are
// called.
class ProjectCreationTest : public ProjectCommandsTest {
 protected:
  ProjectCreationTest() {
    core::file_workspace::FileWorkspaceConfig config;
    config.root = dir_ / "data";
    // The data root is created before the workspace state that is configured with it.
    fs::create_directories(*config.root);
    workspace_ = std::make_shared<core::file_workspace::FileWorkspaceState>(
        dir_ / "file-workspace.json", dir_ / "default-data", config);
    app_.deps->workspace = workspace_;
  }
  // A folder outside the library with pictures at two depths, one a byte copy, and a text file.
  fs::path picture_folder(const std::string& name) {
    const auto folder = dir_ / "pick" / name;
    test::write_photo(folder / "a.jpg", 64, 48, 1);
    test::write_photo(folder / "sub" / "b.png", 48, 64, 2, test::ImageFormat::Png);
    // The copy has the same bytes as a.jpg, so three picture files stand for two distinct
    // pictures.
    fs::copy_file(folder / "a.jpg", folder / "sub" / "a-copy.jpg");
    std::ofstream(folder / "notes.txt") << "not a picture";
    return folder;
  }
  json create(const fs::path& folder) {
    return ok("create_project", {{"workspacePath", folder.string()}});
  }
  std::shared_ptr<core::file_workspace::FileWorkspaceState> workspace_;
};

TEST_F(ProjectCreationTest, CreateImportsEachPictureOnceAndLinksIt) {
  const auto folder = picture_folder(" Spaced ");
  const auto out = create(folder);
  // Three picture files and a text file give 2: the byte copy is not imported twice and the notes
  // are ignored.
  EXPECT_EQ(out["imported_count"], 2);
  EXPECT_EQ(out["member_count"], 2);
  const auto& p = out["project"];
  // The folder's name is taken as it is, blanks included, whereas a blank project's name is
  // trimmed.
  EXPECT_EQ(p["name"], " Spaced ");
  EXPECT_EQ(p["kind"], "user");
  EXPECT_EQ(p["title_source"], "manual");
  EXPECT_EQ(p["asset_count"], 2);
  EXPECT_EQ(p["id"].get<std::string>().size(), 26U);
  // Path and key both hold the canonical form, which is what makes different spellings of one
  // folder meet.
  EXPECT_EQ(p["workspace_path"], fs::canonical(folder).string());
  const std::string id = p["id"];
  EXPECT_EQ(lib_.text("SELECT workspace_key FROM projects WHERE id='" + id + "'"),
            fs::canonical(folder).string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_canvases WHERE project_id='" + id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_assets WHERE project_id='" + id + "'"), 2);
  // Checked before the blank project below is made, since that sends an event of its own.
  EXPECT_EQ(event_names(), both_events());
  const auto blank = reply_text("create_blank_project", {{"name", "b"}});
  // Both ways of creating a project reply with the same keys in the same order.
  EXPECT_EQ(keys_in_order(blank), (Ids{"project", "imported_count", "member_count"}));
}

TEST_F(ProjectCreationTest, FoldersThatDifferOnlyInCaseAreTwoProjectsButOneFolderIsBoundOnce) {
  const auto upper = picture_folder("Art");
  const auto lower = dir_ / "pick" / "art";
  // This needs a case-sensitive file system. On another kind "art" would be the existing "Art",
  // and the second creation would be refused.
  fs::create_directories(lower);
  const auto first = create(upper);
  EXPECT_EQ(create(lower)["member_count"], 0);  // an empty folder still makes a project
  // Two events for each of the two projects, the empty one included.
  EXPECT_EQ(event_names().size(), 4U);

  // "Art/." is another spelling of the bound folder and resolves to the same canonical path, so
  // the database refuses the second project.
  const auto again = rejected("create_project", {{"workspacePath", (upper / ".").string()}});
  EXPECT_EQ(again.rfind("db: ", 0), 0U) << again;
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
  EXPECT_EQ(event_names().size(), 4U);
  EXPECT_EQ(ok("list_projects").size(), 2U);
  // The refused attempt leaves the first project's two memberships in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_assets WHERE project_id='" +
                  first["project"]["id"].get<std::string>() + "'"),
            2);
}

TEST_F(ProjectCreationTest, CreateRefusesPathsThatAreNoUsableFolder) {
  const auto file = test::write_photo(dir_ / "pick" / "single.jpg", 8, 8, 3);
  // A folder whose name is three blanks exists and can be read, but gives no usable project name.
  fs::create_directories(dir_ / "pick" / "   ");
  const auto missing = rejected("create_project", {{"workspacePath", (dir_ / "nope").string()}});
  EXPECT_EQ(missing.rfind("io: ", 0), 0U) << missing;
  EXPECT_EQ(rejected("create_project", {{"workspacePath", file.string()}}),
            "workspace 必须是文件夹");
  EXPECT_EQ(rejected("create_project", {{"workspacePath", (dir_ / "pick" / "   ").string()}}),
            "无法从所选文件夹取得项目名");
  // The root directory has no last path component to take a name from.
  EXPECT_EQ(rejected("create_project", {{"workspacePath", "/"}}), "无法从所选文件夹取得项目名");
  // Relative paths, even to folders that exist from where the program runs.
  for (const char* relative : {"", ".", "..", "../", "./pick", "pick/.."}) {
    // The path is refused for being relative before it is looked up, so ".", which does exist,
    // gets the same answer as "./pick".
    EXPECT_EQ(rejected("create_project", {{"workspacePath", relative}}), "workspace 必须是绝对路径")
        << relative;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ProjectCreationTest, TheLibrarysOwnImagesAndThumbnailsAreNeverImported) {
  const auto& paths = lib_.paths();
  ASSERT_EQ(create(picture_folder("First"))["imported_count"], 2);
  // A picture placed in the image folder without an asset row. It would be imported as new if a
  // walk reached it.
  test::write_photo(paths.images_dir / "2024" / "01" / "stored.jpg", 40, 40, 5);
  std::size_t thumbnails = 0;
  for (const auto& e : fs::recursive_directory_iterator(paths.thumbnails_dir)) {
    // The bool adds 1 for each regular file and 0 for a directory.
    thumbnails += e.is_regular_file();
  }
  // Without thumbnails on disk, the checks below that none are imported would prove nothing.
  ASSERT_GT(thumbnails, 0U);
  const auto assets_before = count("SELECT COUNT(*) FROM assets");

  // A folder that reaches them through links, beside a picture of the user's own.
  const auto holder = dir_ / "pick" / "Holder";
  test::write_photo(holder / "mine.jpg", 36, 36, 6);
  fs::create_directory_symlink(paths.thumbnails_dir, holder / "thumbs");
  fs::create_directories(holder / "deep");
  fs::create_directory_symlink(paths.images_dir, holder / "deep" / "stored");
  const auto made = create(holder);
  // Only mine.jpg counts. The links, one at the top and one a level down, lead into the library's
  // own folders and add nothing.
  EXPECT_EQ(made["imported_count"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), assets_before + 1);

  // The folders themselves, one below them, and one holding them, by every command that walks.
  test::write_photo(paths.thumbnails_dir / "below" / "t.jpg", 30, 30, 7);
  for (const fs::path& folder :
       {paths.thumbnails_dir, paths.thumbnails_dir / "below", paths.images_dir}) {
    // The project itself is still created; just the import comes out empty.
    EXPECT_EQ(create(folder)["imported_count"], 0) << folder;
  }
  const auto library_root = dir_ / "pick" / "Root";
  fs::create_directories(library_root);
  // Here the walk starts at a harmless folder and meets both library folders as children, as it
  // would from a library's root.
  fs::create_directory_symlink(paths.thumbnails_dir, library_root / "thumbnails");
  fs::create_directory_symlink(paths.images_dir, library_root / "images");
  EXPECT_EQ(ok("import_folder", {{"path", library_root.string()}}), 0);
  EXPECT_EQ(ok("import_folder", {{"path", paths.thumbnails_dir.string()}}), 0);
  // The link is added after the project was made, so this time it is the refresh that has to pass
  // it by.
  fs::create_directory_symlink(paths.thumbnails_dir, holder / "later");
  EXPECT_EQ(ok("refresh_project", {{"projectId", made["project"]["id"]}})["added_count"], 0);
  // After the walks above, the single new asset is still mine.jpg.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), assets_before + 1);
}

TEST_F(ProjectCreationTest, AFailureAfterTheRowIsWrittenLeavesNoHalfMadeProject) {
  // The trigger makes the canvas insert fail. The project row is written before it, so the insert
  // has to be undone for the count below to be 0.
  exec(
      "CREATE TRIGGER refuse_canvas BEFORE INSERT ON project_canvases BEGIN "
      "SELECT RAISE(ABORT, 'canvas refused'); END;");
  const auto error =
      rejected("create_project", {{"workspacePath", picture_folder("Broken").string()}});
  EXPECT_NE(error.find("canvas refused"), std::string::npos) << error;
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  // The same must hold for a blank project, which gets a canvas too.
  EXPECT_EQ(
      rejected("create_blank_project", {{"name", "b"}}).find("canvas refused") != std::string::npos,
      true);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(ProjectCreationTest, BlankProjectsGetTheirOwnFolderAndOnlyTheProjectEvent) {
  const auto named = ok("create_blank_project", {{"name", "  Sketches  "}});
  EXPECT_EQ(named["project"]["name"], "Sketches");
  EXPECT_EQ(named["project"]["kind"], "blank");
  EXPECT_EQ(named["imported_count"], 0);
  EXPECT_EQ(named["member_count"], 0);
  EXPECT_TRUE(fs::is_directory(named["project"]["workspace_path"].get<std::string>()));
  const std::string id = named["project"]["id"];
  // The key is built from the id, not from a path, so it differs between blank projects and does
  // not look like a picked folder's key.
  EXPECT_EQ(lib_.text("SELECT workspace_key FROM projects WHERE id='" + id + "'"), "blank:" + id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_canvases WHERE project_id='" + id + "'"), 1);
  // No asset is added, so the asset event is not sent.
  EXPECT_EQ(event_names(), Ids{"projects://changed"});

  for (const char* blank : {"", " \t "}) {
    // A blank name falls back to the default title. The loop makes two projects with it, so names
    // need not be unique.
    EXPECT_EQ(ok("create_blank_project", {{"name", blank}})["project"]["name"], "未命名项目");
  }
  // A blank project has a folder on disk, yet it counts as having no linked one to refresh from.
  EXPECT_EQ(rejected("refresh_project", {{"projectId", id}}),
            "该项目没有关联的本地文件夹，无法更新");
}

TEST_F(ProjectCreationTest, RefreshImportsOnlyFilesNoAssetCameFrom) {
  const auto folder = picture_folder("Live");
  const std::string id = create(folder)["project"]["id"];

  // The folder holds three picture files for two assets, and the spare copy is not counted as new
  // either.
  EXPECT_EQ(ok("refresh_project", {{"projectId", id}}), json::parse(R"({"added_count":0})"));
  // Events 0 and 1 came from the creation. A refresh that adds nothing still sends both.
  EXPECT_EQ(event_names(2), both_events());

  test::write_photo(folder / "new.jpg", 32, 32, 9);
  EXPECT_EQ(ok("refresh_project", {{"projectId", id}})["added_count"], 1);
  // Two members from the creation and one from new.jpg.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_assets WHERE project_id='" + id + "'"), 3);

  // A file some other asset came from is known library-wide and not taken again.
  const auto other = test::write_photo(folder / "elsewhere.jpg", 32, 32, 10);
  add_asset({.id = "X"});
  // The origin is stored in canonical form because that is how the refresh will see the path;
  // another spelling might not match.
  exec("UPDATE assets SET origin_path='" + fs::canonical(other).string() + "' WHERE id='X'");
  EXPECT_EQ(ok("refresh_project", {{"projectId", id}})["added_count"], 0);
  // The file is skipped without linking X to this project, so the membership count stays at 3.
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_assets WHERE project_id='" + id + "'"), 3);

  EXPECT_EQ(rejected("refresh_project", {{"projectId", "nope"}}), "not found: project nope");
  fs::remove_all(folder);
  // fs::canonical throws for a path that does not exist, so the parent is resolved and the removed
  // folder's name appended.
  EXPECT_EQ(rejected("refresh_project", {{"projectId", id}}),
            "项目文件夹不存在或已被移动：" + fs::canonical(dir_ / "pick").string() + "/Live");
}

}  // namespace
}  // namespace qv::commands::testing
