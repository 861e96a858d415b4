/*
 * Opens a library database inside the fixture's scratch folder and lets a test seed and query it
 * with plain SQL. Each helper takes the database lock for its own call only, and a failed
 * statement becomes a test failure carrying the error text, except in exec_error, which hands that
 * text back.
 */
#include "common/canvas_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/migrations.h"
#include "db/search_index_rows.h"

namespace qv::test {

CanvasDb::CanvasDb() {
  auto db = db::open_library_database(dir_ / "library.db");
  // A constructor cannot use ASSERT, so a failed open throws; no test then runs with a null db_.
  if (!db) throw std::runtime_error(format_app_error(db.error()));
  db_ = std::move(*db);
}

void CanvasDb::exec(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r) << format_app_error(r.error()) << "\n" << sql;
}

std::string CanvasDb::exec_error(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.execute_batch(sql);
  return r ? std::string() : format_app_error(r.error());
}

std::int64_t CanvasDb::count(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error())) << "\n" << sql;
  // -1 is a value no COUNT(*) gives, so a comparison after a failed query fails as well.
  return r ? *r : -1;
}

std::string CanvasDb::text(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.query_value<std::string>(sql);
  EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error())) << "\n" << sql;
  return r ? *r : std::string();
}

void CanvasDb::add_project(const std::string& id, bool with_canvas) {
  auto conn = db_->lock();
  // The id fills the other unique-looking columns too: 'p1' gets the path '/w/p1' and the key
  // 'key-p1', so projects with different ids differ in these as well.
  auto r = conn.execute(
      "INSERT INTO projects (id,name,workspace_path,workspace_key,kind,created_at,title_source,"
      "updated_at,last_opened_at) VALUES (?1,?1,'/w/'||?1,'key-'||?1,'user',100,'manual',100,100)",
      id);
  ASSERT_TRUE(r) << format_app_error(r.error());
  if (with_canvas) {
    auto c = conn.execute(
        "INSERT INTO project_canvases (project_id,draft_json,created_at,updated_at) VALUES "
        "(?1,'{\"schema_version\":1}',100,100)",
        id);
    ASSERT_TRUE(c) << format_app_error(c.error());
  }
}

void CanvasDb::add_asset(const std::string& id, const std::string& store_path,
                         std::optional<std::int64_t> width, std::optional<std::int64_t> height,
                         int library_hidden) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO assets (id,name,ext,store_path,width,height,created_at,library_hidden) VALUES "
      "(?1,'name-'||?1,'png',?2,?3,?4,100,?5)",
      id, store_path.empty() ? "/lib/images/" + id + ".png" : store_path, width, height,
      library_hidden);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

void CanvasDb::add_thread(const std::string& project_id, const std::string& id) {
  auto conn = db_->lock();
  auto r = conn.execute(
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      "(?1,?2,'thread '||?1,'direct',100,100)",
      id, project_id);
  ASSERT_TRUE(r) << format_app_error(r.error());
}

}  // namespace qv::test
