/*
 * Checks the part of the data folder that moves files: which paths and names are accepted, how a
 * project's own folder is made and recorded, and how stored paths and the JSON record beside an
 * image follow a copy. The tests use real scratch directories and a test library's database, with
 * a fault-injecting file environment where the disk has to fail. Rewriting paths and moving
 * records both take Item values that tie an asset id to its old path, new path and content hash.
 * Error texts are mostly compared whole, so a reworded message fails here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/faulty_file_env.h"
#include "common/test_library.h"
#include "core/file_workspace/moves.h"
#include "core/file_workspace/project_folders.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;

// Success gives the empty string, so one comparison checks both the outcome and the exact message.
std::string error_of(const Result<void>& r) { return r ? "" : format_app_error(r.error()); }

TEST(FileMoves, PathAndNameChecks) {
  test::ScratchDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // Neither "missing" nor "a.png" exists: a path need not be on disk to be accepted.
  EXPECT_EQ(error_of(check_move_path(dir / "real" / "missing" / "a.png")), "");
  EXPECT_EQ(error_of(check_move_path("rel/a.png")), "迁移路径必须是无父目录跳转的绝对路径");
  // This path would land inside the scratch directory again, yet it is refused: the ".." itself
  // counts, not where it leads.
  EXPECT_EQ(error_of(check_move_path(dir / "real" / ".." / "a.png")),
            "迁移路径必须是无父目录跳转的绝对路径");
  EXPECT_EQ(error_of(check_move_path(dir / "link" / "a.png")), "迁移路径不能包含链接或联接目录");

  // The name is the id plus the source's extension with its case kept. A leading dot alone starts
  // no extension, so ".hidden" gives the bare id, just as "noext" does.
  EXPECT_EQ(asset_file_name("01ABC", "/x/photo.JPG").value(), "01ABC.JPG");
  EXPECT_EQ(asset_file_name("01ABC", "/x/.hidden").value(), "01ABC");
  EXPECT_EQ(asset_file_name("01ABC", "/x/noext").value(), "01ABC");
  EXPECT_FALSE(asset_file_name("../x", "/x/a.png").has_value());
  // This id is refused for its length of 129, since it holds nothing but plain letters.
  EXPECT_FALSE(asset_file_name(std::string(129, 'a'), "/x/a.png").has_value());

  EXPECT_TRUE(path_within_folder("/a/b/c.png", "/a/b"));
  // The folder counts as within itself, and a trailing slash makes no difference.
  EXPECT_TRUE(path_within_folder("/a/b", "/a/b/"));
  // Whole path components are compared: "/a/b" is a text prefix of "/a/bc/d.png" but not one of
  // its parents.
  EXPECT_FALSE(path_within_folder("/a/bc/d.png", "/a/b"));
  EXPECT_FALSE(path_within_folder("/A/b/c.png", "/a/b"));  // Linux names keep their case
}

TEST(FileMoves, ProjectFolderNames) {
  // Outer spaces, the colon, the slash, the question mark and the final dot go, while the inner
  // space stays: " 新项目: a/b?. " becomes "新项目 ab", and then "-p-1" is added.
  EXPECT_EQ(project_folder_path("/root", "p-1", " 新项目: a/b?. ").value(),
            fs::path("/root/项目/新项目 ab-p-1"));
  // Nothing of "..." survives the cleaning, so a placeholder name is used; the id at the end still
  // keeps nameless projects apart.
  EXPECT_EQ(project_folder_path("/root", "p1", "...").value(),
            fs::path("/root/项目/未命名项目-p1"));
  // An underscore makes the id invalid, although the hyphen in "p-1" is accepted.
  auto bad = project_folder_path("/root", "p_1", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(format_app_error(bad.error()), "无效项目标识");
}

TEST(FileMoves, ProjectFolderIsCreatedAndRecordedOnce) {
  test::ScratchDir dir;
  FileWorkspaceState state(dir / "app" / "file-workspace.json", dir / "data", {});
  auto first = ensure_project_workspace_folder(state, "p1", "Alpha");
  ASSERT_TRUE(first.has_value()) << format_app_error(first.error());
  EXPECT_TRUE(fs::is_directory(*first));
  // The id is the key, so a new project name gives back the recorded folder and makes no second
  // one.
  auto again = ensure_project_workspace_folder(state, "p1", "Renamed");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fs::canonical(*again), fs::canonical(*first));
  EXPECT_NE(test::read_file(dir / "app" / "file-workspace.json").find("\"p1\""), std::string::npos);

  // A recorded folder that has vanished is reported and not made again, because an empty new
  // folder would hide the loss of its files.
  fs::remove_all(*first);
  auto gone = ensure_project_workspace_folder(state, "p1", "Alpha");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(format_app_error(gone.error()), "项目目录不可用，请重新连接原目录");
}

// The project's folder is made new through the data folder's environment: a folder already at
// its name is refused rather than taken over, and a disk that will not make it leaves no folder
// and no record of one.
TEST(FileMoves, ProjectFolderThatCannotBeMadeNewIsNotRecorded) {
  test::ScratchDir dir;
  test::FaultyFileEnv env;
  FileWorkspaceState state(dir / "app" / "file-workspace.json", dir / "data", {}, env);
  // Worked out beforehand so that the folder planted further down sits at the very name the call
  // will choose.
  const fs::path folder = project_folder_path(dir / "data", "p1", "Alpha").value();
  const auto recorded = [&] { return file_workspace_config_snapshot(state).projects.count("p1"); };

  env.fail_mkdirs_under(dir / "data", ENOSPC);
  const auto full = ensure_project_workspace_folder(state, "p1", "Alpha");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(format_app_error(full.error()), "io: " + IoError::from_errno(ENOSPC).display());
  EXPECT_EQ(test::names_in(dir / "data"), std::vector<std::string>{});
  EXPECT_EQ(recorded(), 0u);

  env.heal();
  // The environment is healed by now, so the second refusal comes from the existing folder and not
  // from the disk.
  fs::create_directories(folder);
  test::write_file(folder / "someone-elses.png", "x");
  const auto taken = ensure_project_workspace_folder(state, "p1", "Alpha");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(format_app_error(taken.error()), "io: " + IoError::from_errno(EEXIST).display());
  EXPECT_EQ(test::names_in(folder), std::vector<std::string>{"someone-elses.png"});
  EXPECT_EQ(recorded(), 0u);
}

TEST(FileMoves, RewriteReplacesWholePathTextsOnly) {
  test::TestLibrary lib;
  lib.add_project("p1");
  lib.add_asset_at("a", lib.paths().images_dir / "a.png");
  const std::string src = (lib.paths().images_dir / "a.png").string();
  const std::string dst = (lib.paths().images_dir / "moved" / "a.png").string();
  {
    auto conn = lib.db().lock();
    // The draft holds the path in three ways: as a whole list entry, as the start of a longer text
    // and as an object key. Just the first of them may change.
    ASSERT_TRUE(conn.execute("UPDATE project_canvases SET draft_json=?1 WHERE project_id='p1'",
                             "{\"schema_version\":1,\"list\":[\"" + src + "\",\"" + src +
                                 "x\"],\"" + src + "\":1}")
                    .has_value());
  }
  Item item{"a", src, dst, "", {}, 0};
  {
    auto conn = lib.db().lock();
    ASSERT_TRUE(rewrite_stored_paths(conn, {item}).has_value());
  }
  auto conn = lib.db().lock();
  EXPECT_EQ(conn.query_value<std::string>("SELECT store_path FROM assets WHERE id='a'").value(),
            dst);
  // The draft is written back with its keys sorted, which puts the path key first because "/"
  // sorts before letters.
  EXPECT_EQ(conn.query_value<std::string>("SELECT draft_json FROM project_canvases").value(),
            "{\"" + src + "\":1,\"list\":[\"" + dst + "\",\"" + src + "x\"],\"schema_version\":1}");
  EXPECT_EQ(conn.query_value<std::int64_t>("SELECT COUNT(*) FROM external_asset_paths").value(), 2);
}

TEST(FileMoves, SideRecordGoesBesideTheCopyAndIsNeverOverwritten) {
  test::TestLibrary lib;
  const fs::path src = lib.add_asset("a");
  const fs::path dst = lib.root() / "moved" / "a.png";
  // The payload has "src" before "k". The record checked below has them sorted and the path
  // changed, so a plain text copy of the payload would not pass.
  lib.exec(
      "INSERT INTO analyses (id,asset_id,kind,payload) VALUES ('n1','a','layers','{\"src\":\"" +
      src.string() + "\",\"k\":1}')");
  const Item item{"a", src, dst, fingerprint_file(src).value(), {}, 0};
  auto run = [&] {
    auto conn = lib.db().lock();
    return move_side_record(conn, std::nullopt, {item});
  };
  ASSERT_EQ(error_of(run()), "");
  const fs::path side = dst.parent_path() / ".quorvelle" / "a.json";
  const std::string written = test::read_file(side);
  const auto record = nlohmann::json::parse(written);
  EXPECT_EQ(record["version"], 2);
  EXPECT_EQ(record["asset"]["id"], "a");
  EXPECT_EQ(record["file"], "a.png");
  EXPECT_EQ(record["sha256"], item.hash);
  // Paths inside analysis payloads already name the copy; stored compact, keys in order.
  EXPECT_EQ(record["analyses"][0]["payload"], "{\"k\":1,\"src\":\"" + dst.string() + "\"}");
  EXPECT_EQ(written.back(), '}');
  // This step copies and leaves the original in place, so stopping after it loses nothing.
  EXPECT_TRUE(test::path_present(src));

  // A stopped transfer runs again: the equal copy and the equal record are accepted.
  EXPECT_EQ(error_of(run()), "");
  EXPECT_EQ(test::read_file(side), written);

  // The planted record is valid JSON with the same version, yet it is refused: the content as a
  // whole has to be equal.
  test::write_file(side, "{\"version\":2}");
  EXPECT_EQ(error_of(run()), "目标随图资料已有不同内容，不会覆盖：" + side.string());
  EXPECT_EQ(test::read_file(side), "{\"version\":2}");
  EXPECT_TRUE(test::path_present(src));
  EXPECT_TRUE(test::path_present(dst));

  // The id names the record file: one that is no safe file name never reaches the disk.
  const fs::path odd = lib.add_asset("odd.id");
  // The destination name "odd.png" is ordinary; the refusal rests on the id, which would have
  // given the record the name "odd.id.json".
  const Item bad{"odd.id", odd, dst.parent_path() / "odd.png", fingerprint_file(odd).value(),
                 {},       0};
  auto conn = lib.db().lock();
  EXPECT_EQ(error_of(move_side_record(conn, std::nullopt, {bad})), "素材标识无法安全用于文件名");
  EXPECT_FALSE(test::path_present(dst.parent_path() / ".quorvelle" / "odd.id.json"));
}

}  // namespace
}  // namespace qv::core::file_workspace
