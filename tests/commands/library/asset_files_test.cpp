/*
 * Drives the rename, delete and canvas visibility commands of the library and compares each reply
 * with the rows, the files on disk and the recorded events. The fixture writes files whose bytes
 * spell out the id of their asset, so a file that was swapped, overwritten or moved to the wrong
 * record shows up as wrong content. Most refusals are followed by checks that rows and files
 * stayed as they were and that nothing was announced. SQL triggers stand in for a database that
 * fails in the middle of a command.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/test_library.h"
#include "library_fixture.h"

namespace qv::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::path_present;
using test::read_file;
using test::write_file;

// Three ids that share their first six characters, as ids made within a minute do.
constexpr char kA[] = "01HZX9AAAAAAAAAAAAAAAAAAAA";
// Differs from kA only after the sixth character, so a suffix made of the first six cannot tell
// the two apart.
constexpr char kB[] = "01HZX9BBBBBBBBBBBBBBBBBBBB";
constexpr char kC[] = "01HZX9CCCCCCCCCCCCCCCCCCCC";

class AssetFilesTest : public LibraryCommandsTest {
 protected:
  AssetFilesTest() {
    fs::create_directories(paths_->images_dir);
    fs::create_directories(paths_->thumbnails_dir);
  }

  fs::path image(const std::string& name) const { return paths_->images_dir / name; }
  fs::path thumb(const std::string& name) const { return paths_->thumbnails_dir / name; }

  // An asset whose stored file images/<id>.png and thumbnail thumbnails/<id>.webp exist and
  // hold "image <id>" and "thumb <id>".
  void add_stored(const std::string& id, std::optional<std::string> origin = std::nullopt) {
    write_file(image(id + ".png"), "image " + id);
    write_file(thumb(id + ".webp"), "thumb " + id);
    // The record's name starts as "old <id>", which later checks use to tell an untouched name
    // from a renamed one.
    add_asset({.id = id, .name = "old " + id, .store_path = image(id + ".png").string()});
    set_text(id, "thumb_path", thumb(id + ".webp").string());
    // Without an origin the column keeps whatever add_asset gave it.
    if (origin) set_text(id, "origin_path", *origin);
  }
  // The column name is spliced into the statement because SQL cannot bind identifiers; pass
  // literals only. The value itself is bound. A failed ASSERT here leaves just this helper, and
  // the calling test carries on.
  void set_text(const std::string& id, const std::string& column, const std::string& value) {
    auto conn = db_->lock();
    auto r = conn.execute("UPDATE assets SET " + column + "=?2 WHERE id=?1", id, value);
    ASSERT_TRUE(r) << format_app_error(r.error());
  }
  // Gives "<null>" both for a NULL column and for a failed query; the failed query also marks the
  // test as failed.
  std::string text_of(const std::string& id, const std::string& column) {
    auto conn = db_->lock();
    auto r = conn.query_value<std::optional<std::string>>(
        "SELECT " + column + " FROM assets WHERE id=?1", id);
    EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error()));
    return r && *r ? **r : "<null>";
  }
  // The id is pasted between single quotes, so it must not contain one.
  std::int64_t rows(const std::string& id) {
    return count("SELECT COUNT(*) FROM assets WHERE id='" + id + "'");
  }
  // Flattens each event to its name, a space and its JSON payload, in recorded order, so a whole
  // sequence can be compared at once. A null payload reads "null".
  std::vector<std::string> change_events() const {
    std::vector<std::string> out;
    for (const auto& e : app_.events()) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }
  // What one successful delete or visibility change announces, in this order.
  const std::vector<std::string> kBothChanged = {"projects://changed null",
                                                 "library://assets-changed null"};
};

// kA takes cat.png. The first collision name for kB, cat_01HZX9.png, is already occupied by the
// bystander, and kC meets the same six characters again, so the command has to go on looking for a
// free name.
TEST_F(AssetFilesTest, RenamingThreeAssetsToOneNameKeepsEveryFile) {
  for (const char* id : {kA, kB, kC}) add_stored(id);
  // A file nobody owns that already carries the name the first collision would take.
  write_file(image("cat_01HZX9.png"), "bystander");

  for (const char* id : {kA, kB, kC}) {
    EXPECT_TRUE(ok("rename_asset", {{"id", id}, {"newName", "cat"}}).is_null());
  }

  std::set<std::string> stores, thumbs;
  for (const char* id : {kA, kB, kC}) {
    const std::string store = text_of(id, "store_path");
    const std::string th = text_of(id, "thumb_path");
    stores.insert(store);
    thumbs.insert(th);
    // Matching content proves that no rename overwrote the file of another asset.
    EXPECT_EQ(read_file(store), std::string("image ") + id) << store;
    EXPECT_EQ(read_file(th), std::string("thumb ") + id) << th;
    EXPECT_EQ(fs::path(store).parent_path(), paths_->images_dir);
    EXPECT_EQ(fs::path(th).parent_path(), paths_->thumbnails_dir);
    EXPECT_EQ(fs::path(store).extension(), ".png");
    EXPECT_EQ(fs::path(th).extension(), ".webp");
    EXPECT_TRUE(fs::path(store).stem().string().starts_with("cat")) << store;
    EXPECT_EQ(text_of(id, "name"), "cat");
  }
  // Three distinct paths: no two records point at the same file.
  EXPECT_EQ(stores.size(), 3u);
  EXPECT_EQ(thumbs.size(), 3u);
  EXPECT_EQ(text_of(kA, "store_path"), image("cat.png").string());
  EXPECT_EQ(text_of(kA, "thumb_path"), thumb("cat.webp").string());
  EXPECT_EQ(read_file(image("cat_01HZX9.png")), "bystander");
  // Three stored files plus the bystander make four; no leftover under an old name.
  EXPECT_EQ(test::names_in(paths_->images_dir).size(), 4u);
  EXPECT_EQ(test::names_in(paths_->thumbnails_dir).size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE name_manual=1"), 3);
  // One event per rename, carrying the id of its asset, in call order.
  EXPECT_EQ(events("library://assets-changed"),
            (std::vector<json>{{{"id", kA}}, {{"id", kB}}, {{"id", kC}}}));
}

TEST_F(AssetFilesTest, RenameNamesFilesFromTheCleanedNameAndTheRecordFromTheText) {
  // Each of / : * ? becomes an underscore, so "a/b:c*?" gives a_b_c__. The Windows device name con
  // gets the first six characters of the id appended, in either case and also when an extension
  // follows it. Non-ASCII text passes through unchanged.
  const struct {
    const char* new_name;
    const char* file_stem;  // nullptr: the stored file keeps its name
  } cases[] = {
      {"a/b:c*?", "a_b_c__"},         {"  . .  ", kA},  // nothing left of the name: the id
      {"con", "con_01HZX9"},          {"CON.backup", "CON.backup_01HZX9"},
      {"晚霞 sunset", "晚霞 sunset"}, {kA, nullptr},  // the stored file already has this name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_name);
    // The cases reuse kA, so the row and both folders are cleared first; a file left by an earlier
    // case could otherwise count as a collision and change the expected name.
    exec(std::string("DELETE FROM assets WHERE id='") + kA + "'");
    fs::remove_all(paths_->images_dir);
    fs::remove_all(paths_->thumbnails_dir);
    fs::create_directories(paths_->images_dir);
    fs::create_directories(paths_->thumbnails_dir);
    add_stored(kA);

    ok("rename_asset", {{"id", kA}, {"newName", c.new_name}});
    // A null stem means the files keep the id as their name.
    const std::string stem = c.file_stem ? c.file_stem : kA;
    // The record keeps the text exactly as sent, even "  . .  ", from which no file name can be
    // built.
    EXPECT_EQ(text_of(kA, "name"), c.new_name);
    EXPECT_EQ(text_of(kA, "store_path"), image(stem + ".png").string());
    EXPECT_EQ(text_of(kA, "thumb_path"), thumb(stem + ".webp").string());
    EXPECT_EQ(read_file(image(stem + ".png")), std::string("image ") + kA);
    // The folder holds this one file, so the old name is gone as well.
    EXPECT_EQ(test::names_in(paths_->images_dir), std::vector<std::string>{stem + ".png"});
  }

  // One file serving as stored file and thumbnail is renamed once; both columns follow.
  add_stored(kB);
  // Both columns now name the same file, and the thumbnail written by add_stored no longer belongs
  // to the record.
  set_text(kB, "thumb_path", text_of(kB, "store_path"));
  ok("rename_asset", {{"id", kB}, {"newName", "both"}});
  EXPECT_EQ(text_of(kB, "store_path"), image("both.png").string());
  EXPECT_EQ(text_of(kB, "thumb_path"), image("both.png").string());
  EXPECT_EQ(read_file(image("both.png")), std::string("image ") + kB);
  EXPECT_TRUE(path_present(thumb(std::string(kB) + ".webp"))) << "not the asset's file any more";
}

// Renaming an external asset changes its name and sets name_manual but leaves its file where it
// is. An asset without a stored file and an id without a record get the same refusal.
TEST_F(AssetFilesTest, RenameOfExternalAndFilelessAssets) {
  add_stored(kA);
  exec(std::string("INSERT INTO external_assets (asset_id,fingerprint) VALUES ('") + kA +
       "','f');");
  ok("rename_asset", {{"id", kA}, {"newName", "outside"}});
  EXPECT_EQ(text_of(kA, "name"), "outside");
  EXPECT_EQ(text_of(kA, "store_path"), image(std::string(kA) + ".png").string());
  EXPECT_TRUE(path_present(image(std::string(kA) + ".png")));
  EXPECT_EQ(count("SELECT name_manual FROM assets WHERE id='" + std::string(kA) + "'"), 1);

  add_asset({.id = "nofile"});
  exec("UPDATE assets SET store_path=NULL WHERE id='nofile';");
  for (const char* id : {"nofile", "missing"}) {
    EXPECT_EQ(rejected("rename_asset", {{"id", id}, {"newName", "x"}}),
              "该素材没有本地文件，无法重命名");
  }
  // The new name is left out; the test asks for some error text without fixing its wording.
  EXPECT_NE(rejected("rename_asset", {{"id", kA}}), "");
  // Only the first rename succeeded, so the four refused calls must not have added an event.
  EXPECT_EQ(events("library://assets-changed").size(), 1u);
}

// A rename touches two files and one row. Whichever step fails, the earlier ones have to be
// undone, or the record would point at a file that has moved.
TEST_F(AssetFilesTest, RenameFailingPartWayPutsTheFilesBack) {
  add_stored(kA);
  const fs::path store = image(std::string(kA) + ".png");
  const fs::path th = thumb(std::string(kA) + ".webp");

  // The thumbnail cannot be renamed: the stored file, already renamed, goes back.
  fs::remove(th);
  EXPECT_EQ(rejected("rename_asset", {{"id", kA}, {"newName", "new"}}),
            "io: No such file or directory (os error 2)");
  // The folder listing shows both that the old name is back and that no new.png remains.
  EXPECT_EQ(test::names_in(paths_->images_dir), std::vector<std::string>{store.filename()});
  EXPECT_EQ(text_of(kA, "store_path"), store.string());
  EXPECT_EQ(text_of(kA, "name"), std::string("old ") + kA);

  // The final update fails: both renamed files go back and the record stays as it was.
  write_file(th, "thumb again");
  // The trigger fires only on updates of store_path, so the reads before it work and the failure
  // comes when the new path is written.
  exec(
      "CREATE TRIGGER refuse_rename BEFORE UPDATE OF store_path ON assets "
      "BEGIN SELECT RAISE(ABORT, 'rename refused'); END;");
  EXPECT_EQ(rejected("rename_asset", {{"id", kA}, {"newName", "new"}}), "db: rename refused");
  EXPECT_EQ(test::names_in(paths_->images_dir), std::vector<std::string>{store.filename()});
  EXPECT_EQ(test::names_in(paths_->thumbnails_dir), std::vector<std::string>{th.filename()});
  EXPECT_EQ(read_file(store), std::string("image ") + kA);
  EXPECT_EQ(read_file(th), "thumb again");
  EXPECT_EQ(text_of(kA, "name"), std::string("old ") + kA);
  EXPECT_EQ(count("SELECT name_manual FROM assets"), 0);
  // Neither failed attempt was announced.
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(AssetFilesTest, DeleteAssetRemovesTheRecordAndTheLibraryFiles) {
  // kA is an ordinary library asset; kB becomes an external reference below.
  add_stored(kA);
  add_stored(kB);
  exec(std::string("INSERT INTO external_assets (asset_id,fingerprint) VALUES ('") + kB +
       "','f');");

  EXPECT_TRUE(ok("delete_asset", {{"id", kA}}).is_null());
  EXPECT_EQ(rows(kA), 0);
  EXPECT_FALSE(path_present(image(std::string(kA) + ".png")));
  EXPECT_FALSE(path_present(thumb(std::string(kA) + ".webp")));
  // Exactly two events so far, the projects one before the library one.
  EXPECT_EQ(change_events(), kBothChanged);

  // An external reference's files are the user's: only the record goes.
  ok("delete_asset", {{"id", kB}});
  EXPECT_EQ(rows(kB), 0);
  EXPECT_TRUE(path_present(image(std::string(kB) + ".png")));

  // No such asset: success, and the events all the same.
  ok("delete_asset", {{"id", "missing"}});
  // Three successful deletes at two events each make six, the missing id included.
  EXPECT_EQ(change_events().size(), 6u);

  // The database refuses: nothing is removed and nothing announced.
  add_stored(kC);
  // RAISE(ABORT) undoes the DELETE and hands its text to the caller, which then appears after "db:
  // ".
  exec(
      "CREATE TRIGGER keep_assets BEFORE DELETE ON assets BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(rejected("delete_asset", {{"id", kC}}), "db: kept");
  EXPECT_EQ(rows(kC), 1);
  // The file must outlive a refused delete, otherwise the surviving row would lose its picture.
  EXPECT_TRUE(path_present(image(std::string(kC) + ".png")));
  EXPECT_EQ(change_events().size(), 6u);
}

// The cases become X0 to X4, each a member of p1 whether or not the call names a project. In X2
// delete removes the asset although p2 shares it. In X3 move_out only takes it out of p1, because
// p2 still needs it, and reports its name as a failed move. In X4 nothing stands in the way and
// the file goes back to its origin.
TEST_F(AssetFilesTest, DeleteWithEachMode) {
  add_project("p1", "one");
  add_project("p2", "two");
  test::ScratchDir user;
  const struct {
    const char* mode;
    // nullopt leaves projectId out of the call.
    std::optional<std::string> project;
    bool shared;       // also a member of p2
    bool origin_gone;  // the import source no longer exists
    const char* report;
    // row_left also decides whether the thumbnail survives; file_left covers the stored file.
    bool row_left, file_left;
  } cases[] = {
      {"keep", std::nullopt, false, false,
       R"({"deleted_assets":0,"removed_members":0,"moved_files":0,"failed_moves":[]})", true, true},
      {"keep", "p1", false, false,
       R"({"deleted_assets":0,"removed_members":1,"moved_files":0,"failed_moves":[]})", true, true},
      {"delete", "p1", true, false,
       R"({"deleted_assets":1,"removed_members":0,"moved_files":0,"failed_moves":[]})", false,
       false},
      {"move_out", "p1", true, true,
       R"({"deleted_assets":0,"removed_members":1,"moved_files":0,"failed_moves":["old X"]})", true,
       true},
      {"move_out", std::nullopt, false, true,
       R"({"deleted_assets":1,"removed_members":0,"moved_files":1,"failed_moves":[]})", false,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "X" + std::to_string(n++);
    SCOPED_TRACE(std::string(c.mode) + " " + id);
    const fs::path origin = user / (id + ".png");
    add_stored(id, origin.string());
    // A surviving origin holds the same bytes as the library copy.
    if (!c.origin_gone) write_file(origin, "image " + id);
    add_member("p1", id);
    if (c.shared) add_member("p2", id);
    json args = {{"id", id}, {"mode", c.mode}};
    if (c.project) args["projectId"] = *c.project;
    // The raw reply text is compared, which fixes the order of the keys too.
    auto reply = call("delete_asset_with_mode", args);
    ASSERT_TRUE(reply.ok) << reply.text;
    std::string want = c.report;
    // The report is written with "old X" as the name; for the fourth case this turns it into "old
    // X3".
    if (auto pos = want.find("old X"); pos != std::string::npos) want.replace(pos, 5, "old " + id);
    EXPECT_EQ(reply.text, want);
    EXPECT_EQ(rows(id), c.row_left ? 1 : 0);
    EXPECT_EQ(path_present(image(id + ".png")), c.file_left);
    EXPECT_EQ(path_present(thumb(id + ".webp")), c.row_left);
    // Only X4 gets here: its origin did not exist before the call and now holds the library's
    // bytes.
    if (std::string(c.mode) == "move_out" && !c.row_left) {
      EXPECT_EQ(read_file(origin), "image " + id);
    }
  }
  // Five calls at two events each make ten; even the keep that changes nothing announces.
  EXPECT_EQ(change_events().size(), 2 * std::size(cases));
}

// When the origin already holds identical bytes there is nothing to move, so the asset is deleted
// with moved_files at 0. When the bytes differ, neither file may be lost: the origin is not
// overwritten and the asset stays, listed under failed_moves.
TEST_F(AssetFilesTest, MoveOutDeletesTheLibraryCopyOnlyWhenTheOriginHoldsTheSameFile) {
  test::ScratchDir user;
  const struct {
    const char* id;
    const char* origin_bytes;
    bool library_copy_deleted;
  } cases[] = {
      {"same", "image same", true},
      {"edited", "image EDIT", false},  // same size, other content
      {"other", "a different picture", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path origin = user / (std::string(c.id) + ".png");
    write_file(origin, c.origin_bytes);
    add_stored(c.id, origin.string());
    const auto reply = call("delete_asset_with_mode", {{"id", c.id}, {"mode", "move_out"}});
    ASSERT_TRUE(reply.ok) << reply.text;
    // The user's file is unchanged in all three cases.
    EXPECT_EQ(read_file(origin), c.origin_bytes);
    if (c.library_copy_deleted) {
      EXPECT_EQ(reply.text,
                R"({"deleted_assets":1,"removed_members":0,"moved_files":0,"failed_moves":[]})");
      EXPECT_EQ(rows(c.id), 0);
      EXPECT_FALSE(path_present(image(std::string(c.id) + ".png")));
    } else {
      EXPECT_EQ(reply.text, R"({"deleted_assets":0,"removed_members":0,"moved_files":0,)"
                            R"("failed_moves":["old )" +
                                std::string(c.id) + "\"]}");
      EXPECT_EQ(rows(c.id), 1);
      EXPECT_EQ(read_file(image(std::string(c.id) + ".png")), std::string("image ") + c.id);
      EXPECT_TRUE(path_present(thumb(std::string(c.id) + ".webp")));
    }
  }
  EXPECT_EQ(change_events().size(), 2 * std::size(cases));
}

// Modes are case-sensitive, so "Keep" is unknown. An origin inside an upload folder under /tmp is
// no place to restore to, and an external reference has nothing to move out.
TEST_F(AssetFilesTest, DeleteWithModeRefusals) {
  add_stored(kA, "/tmp/quorvelle-upload-01J/pasted.png");
  add_stored(kB, "/home/u/b.png");
  exec(std::string("INSERT INTO external_assets (asset_id,fingerprint) VALUES ('") + kB +
       "','f');");
  const struct {
    json args;
    std::string text;
  } cases[] = {
      {{{"id", kA}, {"mode", "Keep"}}, "未知删除模式: Keep"},
      {{{"id", "zz"}, {"mode", "keep"}}, "not found: asset zz"},
      {{{"id", kA}, {"mode", "move_out"}}, "该素材没有可恢复的原始文件位置，请使用物理删除"},
      {{{"id", kB}, {"mode", "move_out"}}, "外部原图不由栖羽管理，请移除引用"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected("delete_asset_with_mode", c.args), c.text);
  // The keep mode alone would succeed; the number given as projectId is what gets refused.
  EXPECT_NE(rejected("delete_asset_with_mode", {{"id", kA}, {"mode", "keep"}, {"projectId", 7}}),
            "");
  EXPECT_EQ(rows(kA), 1);
  EXPECT_TRUE(path_present(image(std::string(kA) + ".png")));
  EXPECT_TRUE(app_.events().empty());
}

// Membership of the project is not enough: the asset must also sit on the project's canvas before
// its visibility can be changed.
TEST_F(AssetFilesTest, CanvasLibraryVisibility) {
  add_project("p1", "one");
  add_stored(kA);
  add_member("p1", kA);
  EXPECT_EQ(rejected("set_canvas_asset_library_visibility",
                     {{"projectId", "p1"}, {"assetId", kA}, {"visible", true}}),
            "请先将图片放到当前画布，再调整素材库归属");
  exec(std::string("INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) "
                   "VALUES ('p1','{\"schema_version\":1}',1,1);"
                   "INSERT INTO canvas_nodes (id,project_id,kind,asset_id,role,payload_json,x,y,"
                   "width,height,created_at,updated_at) VALUES ('n1','p1','asset','") +
       kA + "','reference','{\"schema_version\":1}',0,0,1,1,1,1);");
  // Neither the refusal nor the direct inserts produced an event.
  EXPECT_TRUE(app_.events().empty());

  // Hiding comes first, so that showing the asset again has a set flag to clear.
  for (bool visible : {false, true}) {
    ok("set_canvas_asset_library_visibility",
       {{"projectId", "p1"}, {"assetId", kA}, {"visible", visible}});
    // The column stores the opposite of the argument. No WHERE is needed because the test has a
    // single asset.
    EXPECT_EQ(count("SELECT library_hidden FROM assets"), visible ? 0 : 1);
  }
  EXPECT_EQ(change_events().size(), 4u);
  EXPECT_NE(rejected("set_canvas_asset_library_visibility",
                     {{"projectId", "p1"}, {"assetId", kA}, {"visible", "yes"}}),
            "");
  EXPECT_EQ(rejected("set_canvas_asset_library_visibility",
                     {{"projectId", "p1"}, {"assetId", "zz"}, {"visible", false}}),
            "not found: asset zz");
}

}  // namespace
}  // namespace qv::commands::testing
