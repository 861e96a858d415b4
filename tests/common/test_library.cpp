#include "common/test_library.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "db/migrations.h"
#include "db/search_index_rows.h"

namespace qv::test {
namespace fs = std::filesystem;

TestLibrary::TestLibrary() {
  scratch_.emplace();
  auto paths = core::library::create_library_paths(scratch_->path() / "lib");
  EXPECT_TRUE(paths.has_value());
  paths_ = std::move(*paths);
  open();
}

TestLibrary::TestLibrary(const fs::path& root) {
  auto paths = core::library::create_library_paths(root);
  EXPECT_TRUE(paths.has_value());
  paths_ = std::move(*paths);
  open();
}

void TestLibrary::open() {
  auto db = db::open_library_database(paths_.db_path);
  ASSERT_TRUE(db.has_value()) << format_app_error(db.error());
  db_ = std::move(*db);
}

void TestLibrary::exec(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error()) << "\n" << sql;
}

std::int64_t TestLibrary::count(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(r.has_value()) << (r ? "" : format_app_error(r.error())) << "\n" << sql;
  return r.value_or(-1);
}

void TestLibrary::add_project(const std::string& id, const std::string& kind,
                              std::int64_t created_at) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at) "
      "VALUES (?1,?2,?3,?4,?5,?6)",
      id, "项目 " + id, "/ws/" + id, "key-" + id, kind, created_at);
  ASSERT_TRUE(r.has_value()) << format_app_error(r.error());
  auto c = conn.execute(
      "INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) "
      "VALUES (?1,'{\"schema_version\":1}',1,1)",
      id);
  ASSERT_TRUE(c.has_value()) << format_app_error(c.error());
}

fs::path TestLibrary::store_path(const std::string& id) const {
  return paths_.images_dir / (id + ".png");
}
fs::path TestLibrary::thumb_path(const std::string& id) const {
  return paths_.thumbnails_dir / (id + ".webp");
}

fs::path TestLibrary::add_asset(const std::string& id, std::optional<std::string> origin_path) {
  write_file(store_path(id), "image of " + id);
  write_file(thumb_path(id), "thumb of " + id);
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO assets (id,name,ext,store_path,thumb_path,origin_path,created_at) "
      "VALUES (?1,?1,'png',?2,?3,?4,1)",
      id, store_path(id).string(), thumb_path(id).string(), origin_path);
  EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
  return store_path(id);
}

void TestLibrary::add_asset_at(const std::string& id, const fs::path& file) {
  if (!path_present(file)) write_file(file, "image of " + id);
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO assets (id,name,ext,store_path,created_at) VALUES (?1,?1,'png',?2,1)", id,
      file.string());
  EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
}

void TestLibrary::add_member(const std::string& project, const std::string& asset) {
  auto conn = db_->lock();
  auto r =
      conn.execute("INSERT INTO project_assets (project_id,asset_id,created_at) VALUES (?1,?2,1)",
                   project, asset);
  EXPECT_TRUE(r.has_value()) << format_app_error(r.error());
}

bool path_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qv::test
