// Renaming and deleting an asset's file on disk: names, stale views, the link or copy, and that
// a failed commit never parts the file from its record.
#include "core/external_files/local_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "common/pictures.h"
#include "common/test_library.h"
#include "core/file_workspace/moves.h"

namespace qv::core::external_files {
namespace {
namespace fs = std::filesystem;

// Turns success and failure alike into text, so one table of expected strings covers both. A
// failed expectation then prints the message itself.
template <class T>
std::string local_outcome(const Result<T>& r) {
  return r ? std::string("ok") : format_app_error(r.error());
}

// Two names with the same inode are hard links to one file, while a copy has an inode of its own.
// The result is 0 when stat fails, for example because the file is gone.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Gives each test its own library and a folder of real files. Tests then compare three things
// after a call: the names on disk, the assets row and the registered paths.
class LocalFilesTest : public ::testing::Test {
 protected:
  // The path is made canonical because tests compare it as text with stored paths. A temporary
  // directory reached through a link would otherwise give two spellings of one place.
  fs::path folder() {
    const fs::path p = fs::canonical(lib_.dir().path()) / "files";
    fs::create_directories(p);
    return p;
  }
  // An asset whose stored file is `name` in the test's folder; with `reference` it is an external
  // reference of that content.
  fs::path add_file_asset(const std::string& id, const std::string& name, bool reference = false) {
    // The file must exist before the fingerprint below is taken. Tests that overwrite it
    // afterwards get a record that no longer matches the disk.
    const fs::path p = folder() / name;
    test::write_file(p, "content of " + id);
    lib_.add_asset_at(id, p);
    if (reference) {
      lib_.exec("INSERT INTO external_assets(asset_id,fingerprint) VALUES('" + id + "','" +
                file_workspace::fingerprint_file(p).value() + "')");
      lib_.exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('" + id + "','" +
                p.string() + "')");
    }
    return p;
  }
  std::string column(const std::string& id, const std::string& col) {
    return lib_.text("SELECT " + col + " FROM assets WHERE id='" + id + "'");
  }
  // The rows come back ordered by path, so callers can compare them with a sorted vector. An asset
  // without registered paths gives an empty one.
  std::vector<std::string> registered(const std::string& id) {
    auto conn = lib_.db().lock();
    return conn
        .query_all(
            "SELECT path FROM external_asset_paths WHERE asset_id=?1 ORDER BY path",
            [](const db::Statement& s) { return s.get_text(0); }, id)
        .value();
  }
  // The node belongs to project p1, so callers add that project first.
  void add_node(const std::string& id, const std::string& asset) {
    lib_.exec(
        "INSERT INTO canvas_nodes (id, project_id, kind, asset_id, role, payload_json, x, y, "
        "width, height, created_at, updated_at) VALUES ('" +
        id + "', 'p1', 'asset', '" + asset +
        "', 'reference', '{\"schema_version\":1,\"snapshot\":{\"name\":\"x\"}}', 0, 0, 10, 10, 1, "
        "1)");
  }
  // Makes the next commit fail: a deferred foreign key that the statement `trigger_on` breaks
  // is only checked at COMMIT.
  void break_commit_after(const std::string& trigger_on) {
    lib_.exec("CREATE TABLE commit_guard_parent(id TEXT PRIMARY KEY)");
    lib_.exec(
        "CREATE TABLE commit_guard(ref TEXT REFERENCES commit_guard_parent(id) DEFERRABLE "
        "INITIALLY DEFERRED)");
    // The parent table stays empty, so the inserted reference cannot be satisfied. The triggering
    // statement itself succeeds, and the error appears at COMMIT, when the code under test has
    // already worked on the file.
    lib_.exec("CREATE TRIGGER commit_guard_t " + trigger_on +
              " BEGIN INSERT INTO commit_guard VALUES('missing'); END");
  }

  test::TestLibrary lib_;
};

TEST_F(LocalFilesTest, RenameCleansTheNameKeepsTheExtensionAndRecordsBothPaths) {
  // Only spaces are trimmed: the tab and newline become underscores. A name made of dots alone
  // falls back to the id, and "con", even with a suffix such as ".draft", gets part of the id
  // appended, while "console" is left as it is. The extension keeps its case and does not count
  // towards the 64 characters.
  struct Case {
    std::string file;
    std::string name;
    std::string want;  // the new file name; "<id>" stands for the asset id
  } cases[] = {
      {"a.PNG", "holiday", "holiday.PNG"},
      {"b.jpg", "  trimmed  ", "trimmed.jpg"},
      {"c.jpg", "a/b:c*d?e\"f<g>h|i", "a_b_c_d_e_f_g_h_i.jpg"},
      {"d.jpg", "\tname\n", "_name_.jpg"},
      {"e.jpg", "猫の写真", "猫の写真.jpg"},
      {"f.jpg", "...", "<id>.jpg"},
      {"g.jpg", "con", "con_<id6>.jpg"},
      {"h.jpg", "con.draft", "con.draft_<id6>.jpg"},
      {"i.jpg", "console", "console.jpg"},
      {"j.jpg", std::string(100, 'x'), std::string(64, 'x') + ".jpg"},
      {"noext", "renamed", "renamed"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "asset" + std::to_string(n++);
    const fs::path old = add_file_asset(id, c.file);
    const ino_t inode = inode_of(old);
    auto asset = rename_local_file(lib_.db(), id, old, c.name);
    ASSERT_TRUE(asset) << c.name << ": " << local_outcome(asset);
    std::string want = c.want;
    // The two placeholders cannot be confused, since "<id>" is not part of "<id6>". For the row
    // "con" the id is asset6, so the file becomes con_asset6.jpg.
    if (auto at = want.find("<id>"); at != std::string::npos) want.replace(at, 4, id);
    if (auto at = want.find("<id6>"); at != std::string::npos) want.replace(at, 5, id.substr(0, 6));
    const fs::path renamed = old.parent_path() / want;
    EXPECT_EQ(asset->store_path, renamed.string()) << c.name;
    EXPECT_FALSE(fs::exists(old)) << c.name;
    EXPECT_EQ(inode_of(renamed), inode) << c.name << ": made as a link, not a copy";
    EXPECT_EQ(test::read_file(renamed), "content of " + id);
    // The asset takes its name from the final file name, after cleaning, and not from the text
    // that was typed in.
    EXPECT_EQ(asset->name, fs::path(want).stem().string()) << c.name;
    // The rename marks the name as chosen by hand.
    EXPECT_EQ(column(id, "name_manual"), "1");
    std::vector<std::string> both = {old.string(), renamed.string()};
    // Sorting matches the ORDER BY in registered(), because the new name may come before or after
    // the old one.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(registered(id), both) << c.name;
  }
}

TEST_F(LocalFilesTest, RenameToTheSameNameChangesNothing) {
  const fs::path old = add_file_asset("same", "same.png");
  // After trimming, the name equals the current one. The call succeeds without writing, so the
  // name is not marked as manual and no path is registered.
  const auto asset = rename_local_file(lib_.db(), "same", old, " same ");
  ASSERT_TRUE(asset) << local_outcome(asset);
  EXPECT_EQ(asset->store_path, old.string());
  EXPECT_EQ(column("same", "name_manual"), "0");
  EXPECT_TRUE(registered("same").empty());
}

TEST_F(LocalFilesTest, RenameRefusals) {
  const fs::path file = add_file_asset("r1", "one.png");
  test::write_file(folder() / "taken.png", "other");
  const fs::path reg = add_file_asset("r2", "two.png", /*reference=*/true);
  // This path has a record but no file, so a look at the disk alone would find the name free. The
  // refusal has to come from the database.
  lib_.exec("INSERT INTO external_asset_paths(asset_id,path) VALUES('r2','" +
            (folder() / "claimed.png").string() + "')");
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"   ", "文件名称不能为空"},
      {"taken", "同名文件已存在，请使用其他名称"},
      {"claimed", "该名称已有其他素材记录，请使用其他名称"},
  };
  for (const auto& c : cases) {
    // The same asset is used for each row, which works because a refusal must leave both its file
    // and its record as they were.
    EXPECT_EQ(local_outcome(rename_local_file(lib_.db(), "r1", file, c.name)), c.error) << c.name;
    EXPECT_TRUE(fs::exists(file)) << c.name;
    EXPECT_EQ(column("r1", "store_path"), file.string());
  }
  // The registered name was only claimed in the records: no stray file made there stays.
  EXPECT_FALSE(fs::exists(folder() / "claimed.png"));
  EXPECT_TRUE(fs::exists(reg));
}

TEST_F(LocalFilesTest, StaleViewsTouchNothing) {
  const fs::path moved_from = add_file_asset("s1", "s1.png");
  const fs::path other = folder() / "elsewhere.png";
  test::write_file(other, "x");
  const fs::path linked = add_file_asset("s2", "s2.png");
  // The real file moves away and a link takes its old place, so the recorded path still opens the
  // same content but is no longer a plain file.
  fs::rename(linked, folder() / "s2-real.png");
  fs::create_symlink(folder() / "s2-real.png", linked);
  const fs::path edited = add_file_asset("s3", "s3.png", /*reference=*/true);
  // The fingerprint was recorded from the earlier content, so the reference is now out of date.
  test::write_file(edited, "edited meanwhile");
  lib_.add_asset_row({.id = "nopath", .store_path = "x"});
  // The row is created with a path first and loses it here, to get a record without any stored
  // location.
  lib_.exec("UPDATE assets SET store_path=NULL WHERE id='nopath'");
  struct Case {
    std::string id;
    fs::path path;
    std::string error;
  } cases[] = {
      {"s1", other, "文件位置已变化，请刷新后重新选择"},
      {"s1", folder(), "文件位置已变化，请刷新后重新选择"},
      {"s2", linked, "文件已变为链接，请刷新后重试"},
      {"s3", edited, "文件内容已变化，请先更新引用后重试"},
      {"nopath", other, "文件记录已变化，请刷新后重试"},
      {"unknown", other, "文件记录已变化，请刷新后重试"},
  };
  for (const auto& c : cases) {
    // Rename and delete run on the same state one after the other. That also shows that the
    // refused rename had no effect on the second answer.
    EXPECT_EQ(local_outcome(rename_local_file(lib_.db(), c.id, c.path, "new")), c.error) << c.id;
    EXPECT_EQ(local_outcome(delete_local_file_asset(lib_.db(), c.id, c.path)), c.error) << c.id;
  }
  // A path that does not exist gives an I/O error and not the text about a changed location. Only
  // the prefix is compared, since the rest comes from the system.
  EXPECT_TRUE(local_outcome(delete_local_file_asset(lib_.db(), "s1", folder() / "gone.png"))
                  .starts_with("io: "));
  for (const fs::path& p : {moved_from, other, linked, edited}) EXPECT_TRUE(fs::exists(p)) << p;
  // The four assets are s1, s2, s3 and nopath; the refused deletes removed none of them.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 4);
  EXPECT_FALSE(fs::exists(folder() / "new.png"));
}

TEST_F(LocalFilesTest, RenameCopiesWhereNoLinkCanBeMade) {
  const fs::path old = add_file_asset("c1", "c1.png");
  const ino_t inode = inode_of(old);
  int link_calls = 0;
  // Stands in for link() and fails with EXDEV, the error for linking across file systems. The
  // rename must then fall back to copying, and the count shows that it tried the link once.
  const LinkFn no_links = [&](const char*, const char*) {
    ++link_calls;
    errno = EXDEV;
    return -1;
  };
  const auto asset = rename_local_file(lib_.db(), "c1", old, "copied", no_links);
  ASSERT_TRUE(asset) << local_outcome(asset);
  EXPECT_EQ(link_calls, 1);
  const fs::path renamed = folder() / "copied.png";
  EXPECT_EQ(test::read_file(renamed), "content of c1");
  // A different inode proves that the content was copied; the old name must still disappear, as
  // with a link.
  EXPECT_NE(inode_of(renamed), inode);
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(LocalFilesTest, AFailedCommitLeavesTheFileUnderItsOldNameOnly) {
  const fs::path old = add_file_asset("f1", "f1.png");
  // The trigger fires when the rename writes the new name to the assets row, so the transaction
  // fails at its very end.
  break_commit_after("AFTER UPDATE OF name ON assets");
  const auto r = rename_local_file(lib_.db(), "f1", old, "never");
  EXPECT_EQ(local_outcome(r), "db: FOREIGN KEY constraint failed");
  EXPECT_EQ(test::read_file(old), "content of f1");
  // Listing the whole folder also catches a leftover under the new name, which a check of the old
  // file would miss.
  EXPECT_EQ(test::names_in(folder()), std::vector<std::string>{"f1.png"});
  EXPECT_EQ(column("f1", "store_path"), old.string());
  EXPECT_TRUE(registered("f1").empty());
}

TEST_F(LocalFilesTest, DeleteRemovesFileAndRecordAndHidesCanvasNodes) {
  lib_.add_project("p1");
  const fs::path file = add_file_asset("d1", "d1.png", /*reference=*/true);
  const fs::path thumb = lib_.root() / "thumbnails" / "d1.jpg";
  test::write_file(thumb, "thumb");
  lib_.exec("UPDATE assets SET thumb_path='" + thumb.string() + "' WHERE id='d1'");
  add_node("n1", "d1");
  ASSERT_TRUE(delete_local_file_asset(lib_.db(), "d1", file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(test::names_in(folder()).empty()) << "nothing set aside stays";
  // Deleting the asset's file leaves its thumbnail on disk.
  EXPECT_TRUE(fs::exists(thumb));
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM external_assets"), 0);
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM external_asset_paths"), 0);
  // The canvas node row survives, but it is hidden and no longer points to the asset.
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE hidden_at IS NOT NULL AND "
                       "asset_id IS NULL"),
            1);
  EXPECT_EQ(lib_.text("PRAGMA integrity_check"), "ok");
}

TEST_F(LocalFilesTest, DeleteWhoseCommitFailsKeepsFileRecordAndNodes) {
  lib_.add_project("p1");
  const fs::path file = add_file_asset("d2", "d2.png");
  add_node("n2", "d2");
  break_commit_after("AFTER DELETE ON assets");
  // The delete reaches COMMIT before it fails, so the file must come back under its own name
  // together with the rolled back rows.
  EXPECT_EQ(local_outcome(delete_local_file_asset(lib_.db(), "d2", file)),
            "db: FOREIGN KEY constraint failed");
  EXPECT_EQ(test::read_file(file), "content of d2");
  // An exact listing shows both that the file is back and that no name used for setting it aside
  // remains.
  EXPECT_EQ(test::names_in(folder()), std::vector<std::string>{"d2.png"});
  EXPECT_EQ(column("d2", "store_path"), file.string());
  EXPECT_EQ(lib_.count("SELECT COUNT(*) FROM canvas_nodes WHERE hidden_at IS NULL AND "
                       "asset_id='d2'"),
            1);
}

}  // namespace
}  // namespace qv::core::external_files
