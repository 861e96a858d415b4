/*
 * Deletes assets from a real library on disk and checks the database and the files together.
 * Canvas nodes that showed the asset are kept but detached and hidden, and files are removed only
 * where they belong to the library. Most tests ingest a picture, delete it by id, then count rows
 * and look for files. The later fixture runs a rename against a delete of the same asset, first at
 * one fixed point through a hook and then with real threads.
 */
#include "core/assets/asset_delete.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <latch>
#include <sstream>
#include <thread>

#include "core/assets/asset_rename.h"
#include "core/assets/ingest.h"
#include "core/file_workspace/state.h"
#include "core/ingest/library_fixture.h"
#include "support/log.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using core::assets::Asset;
using core::assets::delete_asset_blocking;

class AssetDeleteTest : public LibraryTest {
 protected:
  // Returns an empty Asset after recording a failure, so the caller still gets a value.
  Asset ingest(const fs::path& p) {
    auto a = core::assets::ingest_file(paths, data_folder.get(), *db, p, false);
    EXPECT_TRUE(a) << format_app_error(a.error());
    return a ? *a : Asset{};
  }
  // Accepts several statements at once. A failure ends this helper but not the calling test,
  // because a fatal assertion returns only from the function it stands in.
  void exec(const std::string& sql) {
    auto conn = db->lock();
    auto r = conn.execute_batch(sql);
    ASSERT_TRUE(r) << format_app_error(r.error()) << "\n" << sql;
  }
  void add_project(const std::string& id) {
    exec("INSERT INTO projects (id, name, workspace_path, workspace_key, created_at) VALUES ('" +
         id + "', '" + id + "', '/w/" + id + "', '" + id + "', 1)");
  }
  // The snapshot lets a node outlive its asset. A node without one cannot be detached, so the
  // schema refuses the deletion of the asset it shows.
  void add_node(const std::string& id, const std::string& project, const std::string& asset,
                bool snapshot = true) {
    const std::string payload =
        snapshot ? R"({"schema_version":1,"snapshot":{"name":"x"}})" : R"({"schema_version":1})";
    exec(
        "INSERT INTO canvas_nodes (id, project_id, kind, asset_id, role, payload_json, x, y, "
        "width, height, created_at, updated_at) VALUES ('" +
        id + "', '" + project + "', 'asset', '" + asset + "', 'reference', '" + payload +
        "', 0, 0, 10, 10, 1, 1)");
  }
  // Deleting an id that has no row counts as success, which the race below relies on as little as
  // the tests on missing files do on warnings.
  bool remove(const std::string& id) {
    auto r = delete_asset_blocking(paths, data_folder.get(), *db, id);
    EXPECT_TRUE(r) << format_app_error(r.error());
    return r.has_value();
  }
  // Null unless a test sets it. Ingest, delete and rename are all given this same pointer, so they
  // agree on where library files live.
  std::shared_ptr<core::file_workspace::FileWorkspaceState> data_folder;
};

TEST_F(AssetDeleteTest, RowAndLibraryFilesGoNodesAreHiddenEverywhere) {
  const Asset a = ingest(write_photo(scratch / "in" / "p.jpg", 300, 200, 1));
  add_project("P1");
  add_project("P2");
  add_node("n1", "P1", a.id);
  add_node("n2", "P2", a.id);
  exec(
      "INSERT INTO tags (id, name) VALUES ('t', 'tag'); INSERT INTO asset_tags (asset_id, "
      "tag_id) VALUES ('" +
      a.id + "', 't')");

  ASSERT_TRUE(remove(a.id));

  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tags"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_colors"), 0);
  // The nodes remain as rows without an asset. Both projects get one and the same time, which also
  // becomes their update time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE asset_id IS NULL AND hidden_at IS NOT "
                  "NULL AND hidden_at = updated_at"),
            2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT hidden_at) FROM canvas_nodes"), 1);
  EXPECT_FALSE(fs::exists(*a.store_path));
  EXPECT_FALSE(fs::exists(*a.thumb_path));
  EXPECT_TRUE(fs::exists(scratch / "in" / "p.jpg")) << "the imported original is never touched";
}

TEST_F(AssetDeleteTest, SchemaRefusalRollsBackEverythingAndKeepsFiles) {
  const Asset a = ingest(write_photo(scratch / "p.jpg", 300, 200, 2));
  add_project("P1");
  // This node makes the database refuse, and the asset row, the visible node and both files must
  // then be as before. Files may therefore go only after the database part has succeeded.
  add_node("plain", "P1", a.id, /*snapshot=*/false);
  auto r = delete_asset_blocking(paths, data_folder.get(), *db, a.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppError::Kind::Db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE hidden_at IS NULL"), 1);
  EXPECT_TRUE(fs::exists(*a.store_path));
  EXPECT_TRUE(fs::exists(*a.thumb_path));
}

TEST_F(AssetDeleteTest, HidingWithProjectTouchesOnlyThatProjectAndKeepsEarlierTimes) {
  const Asset a = ingest(write_photo(scratch / "p.jpg", 100, 100, 3));
  add_project("P1");
  add_project("P2");
  add_node("n1", "P1", a.id);
  add_node("n2", "P2", a.id);
  add_node("old", "P1", a.id);
  // A node that is already hidden keeps its time of 7; hiding again must not overwrite it.
  exec("UPDATE canvas_nodes SET hidden_at = 7 WHERE id = 'old'");
  {
    auto conn = db->lock();
    ASSERT_TRUE(core::assets::hide_asset_canvas_nodes(conn, a.id, std::string("P1")));
  }
  // The new hiding time comes from the clock, so the test only asks that it is later than 7.
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE id='n1' AND hidden_at > 7"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_nodes WHERE id='n2' AND hidden_at IS NULL"), 1);
  EXPECT_EQ(count("SELECT hidden_at FROM canvas_nodes WHERE id='old'"), 7);
}

TEST_F(AssetDeleteTest, OutsideReferenceLosesOnlyItsRow) {
  const fs::path outside = write_photo(scratch / "user" / "mine.jpg", 100, 100, 4);
  // The thumbnail lies inside the library's own folder and is still kept: the external_assets row
  // decides here, not the location.
  const fs::path thumb = paths.thumbnails_dir / "EX" / "EXT.jpg";
  write_file(thumb, "thumb");
  exec("INSERT INTO assets (id, name, store_path, thumb_path) VALUES ('EXT', 'mine', '" +
       outside.string() + "', '" + thumb.string() +
       "'); INSERT INTO external_assets (asset_id, fingerprint) VALUES ('EXT', 'f')");
  ASSERT_TRUE(remove("EXT"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(thumb));
}

TEST_F(AssetDeleteTest, FilesOutsideLibraryFoldersAreKeptWithAWarning) {
  // A record restored from a side record may point at a user's own file.
  std::ostringstream logged;
  // Adds a second sink to the logger that the deletion writes to, so the warning can be read back
  // as text.
  log::logger("core::library::delete")
      ->sinks()
      .push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  const fs::path users_file = write_photo(scratch / "Pictures" / "holiday.jpg", 50, 50, 5);
  // The link itself sits in the images folder, but it points to a file outside. A check of the
  // link's own location alone would let it through.
  const fs::path linked = paths.images_dir / "link.jpg";
  fs::create_symlink(users_file, linked);
  // There is no external_assets row this time, so only the paths can show that the files are not
  // the library's.
  exec("INSERT INTO assets (id, name, store_path, thumb_path) VALUES ('R1', 'h', '" +
       users_file.string() + "', '" + linked.string() + "')");
  ASSERT_TRUE(remove("R1"));
  // The sink refers to the local stream, so it must leave the logger before the stream is
  // destroyed.
  log::logger("core::library::delete")->sinks().pop_back();
  EXPECT_TRUE(fs::exists(users_file));
  EXPECT_TRUE(fs::is_symlink(linked)) << "a link is never followed into a deletion";
  EXPECT_NE(logged.str().find("holiday.jpg"), std::string::npos) << logged.str();
}

TEST_F(AssetDeleteTest, OwnFileAsThumbnailAndAlreadyMissingFilesAreQuiet) {
  std::ostringstream logged;
  auto lg = log::logger("core::library::delete");
  lg->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  const fs::path svg = scratch / "logo.svg";
  write_file(svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>)");
  const Asset a = ingest(svg);
  // The picture serves as its own thumbnail, so the deletion meets one path twice and finds
  // nothing the second time.
  ASSERT_EQ(a.thumb_path, a.store_path);
  const Asset b = ingest(write_photo(scratch / "b.jpg", 60, 60, 6));
  // The stored file is gone before the deletion starts; its thumbnail must still be removed.
  fs::remove(*b.store_path);  // deleted by hand

  ASSERT_TRUE(remove(a.id));
  ASSERT_TRUE(remove(b.id));
  ASSERT_TRUE(remove("no-such-id"));
  lg->sinks().pop_back();

  EXPECT_FALSE(fs::exists(*a.store_path));
  EXPECT_FALSE(fs::exists(*b.thumb_path));
  EXPECT_EQ(logged.str(), "") << "no warning for a second or a missing file";
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(AssetDeleteTest, DataFolderInboxFilesAreLibraryFiles) {
  data_folder = std::make_shared<core::file_workspace::FileWorkspaceState>(
      scratch / "file-workspace.json", scratch / "Data",
      core::file_workspace::FileWorkspaceConfig{});
  const Asset a = ingest(write_photo(scratch / "c.jpg", 60, 60, 7));
  // With a data folder set, the picture is stored in the inbox below it and not in the library's
  // images folder. Deletion must count that place as its own too.
  ASSERT_NE(a.store_path->find("收集箱"), std::string::npos);
  ASSERT_TRUE(remove(a.id));
  EXPECT_FALSE(fs::exists(*a.store_path));
  EXPECT_TRUE(fs::is_directory(fs::path(*a.store_path).parent_path())) << "folders stay";
}

// Renaming and deleting the same asset at once: whatever the order, the asset ends either
// renamed with its files, or gone with its files; never a file left behind without a row.
class RenameDeleteRaceTest : public AssetDeleteTest {
 protected:
  void SetUp() override {
    data_folder = std::make_shared<core::file_workspace::FileWorkspaceState>(
        scratch / "file-workspace.json", scratch / "Data",
        core::file_workspace::FileWorkspaceConfig{});
    // The rename hook is a plain function and cannot carry the fixture with it, so it finds the
    // running test through this static pointer.
    current = this;
  }
  void TearDown() override {
    // The hook is cleared before the pointer, so that no rename can call it with a null fixture.
    core::assets::detail::rename_pauses.set(nullptr);
    current = nullptr;
  }
  Result<void> rename(const std::string& id, const std::string& name) {
    return core::assets::rename_asset_blocking(paths, data_folder.get(), *db, id, name);
  }
  // Every file under the inbox and the thumbnails folder that no row names.
  std::vector<fs::path> files_without_row() {
    std::vector<fs::path> out;
    for (const fs::path& dir : {scratch / "Data" / "收集箱", paths.thumbnails_dir}) {
      for (const auto& f : files_under(dir)) {
        // A file counts as owned when a row names it as stored file or as thumbnail. The paths are
        // compared as text, so they must be spelled as the database has them.
        if (count("SELECT COUNT(*) FROM assets WHERE store_path='" + f.string() +
                  "' OR thumb_path='" + f.string() + "'") == 0) {
          out.push_back(f);
        }
      }
    }
    return out;
  }

  // The hook that deletes `deleting` when the rename has moved its files.
  static void delete_after_move(std::string_view point) {
    // Runs inside the rename call, so the delete is complete before the rename goes on to its
    // update. Other pause points are ignored.
    if (point == "files-moved") current->remove(current->deleting);
  }

  static inline RenameDeleteRaceTest* current = nullptr;
  std::string deleting;
};

TEST_F(RenameDeleteRaceTest, DeleteBetweenTheMoveAndTheUpdateLeavesNoFileBehind) {
  const Asset a = ingest(write_photo(scratch / "in" / "old.jpg", 200, 100, 3));
  deleting = a.id;
  core::assets::detail::rename_pauses.set(&delete_after_move);

  auto renamed = rename(a.id, "new");
  // The files already have their new names when the delete comes, and the row disappears before
  // the update. The rename then has to fail, and neither the old nor the new files may remain.
  ASSERT_FALSE(renamed);
  EXPECT_EQ(format_app_error(renamed.error()), "该素材没有本地文件，无法重命名");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(files_without_row(), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(*a.store_path));
  EXPECT_TRUE(fs::exists(scratch / "in" / "old.jpg")) << "the imported original is never touched";
}

TEST_F(RenameDeleteRaceTest, EitherOrderEndsRenamedOrGone) {
  // A small stress run on top of the fixed interleaving above: real threads, any order.
  std::vector<Asset> assets;
  for (int i = 0; i < 12; ++i) {
    assets.push_back(ingest(write_photo(scratch / "in" / fmt::format("p{}.jpg", i), 80, 60, i)));
  }
  for (const Asset& a : assets) {
    // Both threads wait here until the other has arrived, which makes the two calls start as close
    // together as possible.
    std::latch start(2);
    Result<void> renamed;
    std::jthread renamer([&] {
      start.arrive_and_wait();
      renamed = rename(a.id, "renamed-" + a.id);
    });
    start.arrive_and_wait();
    remove(a.id);
    // The thread uses the latch, the result and the asset by reference, so it has to end within
    // this round. It also means that no rename is still moving files when the folders are
    // searched.
    renamer.join();
    // The rename may win, or fail finding no row or no file: only what is left matters.
  }
  // Each asset is deleted once whichever side is first, so no row is left. What could remain is a
  // file that a rename moved while the delete was looking elsewhere.
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_EQ(files_without_row(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace qv::test
