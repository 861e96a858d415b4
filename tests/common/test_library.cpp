/*
 * Opens a library on disk and seeds it with rows through plain SQL inserts. The constructors all
 * end in open, which creates the folders first and then opens the database at the path they give.
 * Each add helper takes the database lock for its own call and reports a refused insert as a test
 * failure. The helpers that also need files write them before the row that names them.
 */
#include "common/test_library.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "db/search_index_rows.h"

namespace qv::test {
namespace fs = std::filesystem;

TestLibrary::TestLibrary() : TestLibrary(db::LibraryEnv{}) {}

TestLibrary::TestLibrary(db::LibraryEnv env) {
  // The root lies inside the scratch folder, so the folder must exist before open runs.
  scratch_.emplace();
  open(scratch_->path() / "lib", env);
}

// scratch_ stays empty here, so dir() must not be called on a library opened this way.
TestLibrary::TestLibrary(const fs::path& root) { open(root, {}); }

void TestLibrary::open(const fs::path& root, db::LibraryEnv env) {
  // Every test after a failure here would only report it again.
  const auto fail = [](const AppError& e) {
    ADD_FAILURE() << format_app_error(e);
    // Going on would leave db_ without a database, and a constructor cannot use ASSERT_ to stop
    // the test.
    std::abort();
  };
  auto paths = core::assets::create_library_paths(root);
  if (!paths) fail(paths.error());
  paths_ = std::move(*paths);
  auto db = db::open_library_database(paths_.db_path, env);
  if (!db) fail(db.error());
  db_ = std::move(*db);
}

void TestLibrary::add_project(const ProjectSeed& seed) {
  auto conn = db_->lock();
  // The id is reused to derive the workspace columns: "p1" gives "/w/p1" and "key-p1", so
  // different ids get different keys. ?4 fills all three of the times.
  auto r = conn.execute(
      "INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at,title_source,"
      "updated_at,last_opened_at,archived_at) VALUES (?1,?2,'/w/'||?1,'key-'||?1,?3,?4,'manual',"
      "?4,?4,?5)",
      seed.id, seed.name.empty() ? seed.id : seed.name, seed.kind, seed.created_at,
      seed.archived_at);
  // A fatal assertion returns from this helper, not from the test that called it; here it also
  // skips the canvas insert.
  ASSERT_TRUE(r) << format_app_error(r.error());
  if (!seed.with_canvas) return;
  auto c = conn.execute(
      "INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES "
      "(?1,'{\"schema_version\":1}',?2,?2)",
      seed.id, seed.created_at);
  ASSERT_TRUE(c) << format_app_error(c.error());
}

void TestLibrary::add_thread(const std::string& project_id, const std::string& id) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      "(?1,?2,'thread '||?1,'direct',100,100)",
      id, project_id);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

// The extension column is always 'png', whatever store_path ends in. With an empty store_path, id
// "a" gets "/lib/images/a.png", a path that need not exist.
void TestLibrary::add_asset_row(const AssetRow& row) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO assets (id,name,ext,store_path,thumb_path,origin_path,width,height,created_at,"
      "library_hidden) VALUES (?1,?2,'png',?3,?4,?5,?6,?7,?8,?9)",
      row.id, row.name.empty() ? row.id : row.name,
      row.store_path.empty() ? "/lib/images/" + row.id + ".png" : row.store_path, row.thumb_path,
      row.origin_path, row.width, row.height, row.created_at, row.library_hidden);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

fs::path TestLibrary::store_path(const std::string& id) const {
  return paths_.images_dir / (id + ".png");
}

fs::path TestLibrary::thumb_path(const std::string& id) const {
  return paths_.thumbnails_dir / (id + ".webp");
}

fs::path TestLibrary::add_asset(const std::string& id, std::optional<std::string> origin_path) {
  // The contents are short texts holding the id, so files of different assets differ, but they are
  // not decodable pictures. The row accordingly gets no width or height.
  write_file(store_path(id), "image of " + id);
  write_file(thumb_path(id), "thumb of " + id);
  add_asset_row({.id = id,
                 .store_path = store_path(id).string(),
                 .thumb_path = thumb_path(id).string(),
                 .origin_path = std::move(origin_path),
                 .width = std::nullopt,
                 .height = std::nullopt,
                 .created_at = 1});
  return store_path(id);
}

void TestLibrary::add_asset_at(const std::string& id, const fs::path& file) {
  // A file that is already there keeps its bytes, so a test can put a real picture in place first.
  if (!path_present(file)) write_file(file, "image of " + id);
  add_asset_row({.id = id,
                 .store_path = file.string(),
                 .width = std::nullopt,
                 .height = std::nullopt,
                 .created_at = 1});
}

// Seeds just the link; the project and the asset come from the other helpers.
void TestLibrary::add_member(const std::string& project, const std::string& asset) {
  auto conn = db_->lock();
  auto r =
      conn.execute("INSERT INTO project_assets (project_id,asset_id,created_at) VALUES (?1,?2,1)",
                   project, asset);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

// Builds the record in memory and touches neither the database nor the disk.
core::assets::Asset sample_asset(const std::string& id, const std::string& name) {
  core::assets::Asset a;
  a.id = id;
  a.name = name;
  a.ext = "png";
  a.store_path = "/lib/images/" + id + ".png";
  a.size = 1234;
  a.width = 64;
  a.height = 48;
  a.rating = 0;
  a.source = "imported";
  a.created_at = 1700000000;
  return a;
}

}  // namespace qv::test
