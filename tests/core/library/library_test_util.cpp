/*
 * Gives library tests a real database in a scratch folder, SQL helpers that report a failure
 * together with its statement, and a ready-filled asset record.
 */
#include "core/library/library_test_util.h"

#include "db/migrations.h"
#include "db/search_index_rows.h"

namespace qv::core::library::testing {

LibraryDb::LibraryDb() {
  auto opened = db::open_library_database(dir_ / "library.db");
  if (!opened) {
    // A constructor cannot use ASSERT, which returns a value-less result, so the failure is
    // recorded and the process stops.
    ADD_FAILURE() << format_app_error(opened.error());
    std::abort();
  }
  db_ = std::move(*opened);
}

void LibraryDb::exec(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.execute_batch(sql);
  ASSERT_TRUE(r) << format_app_error(r.error()) << "\n" << sql;
}

std::int64_t LibraryDb::count(const std::string& sql) {
  auto conn = db_->lock();
  auto r = conn.query_value<std::int64_t>(sql);
  EXPECT_TRUE(r) << (r ? "" : format_app_error(r.error())) << "\n" << sql;
  // No real count is -1, so a failed query cannot pass for an empty table.
  return r ? *r : -1;
}

Asset make_asset(const std::string& id, const std::string& name) {
  Asset a;
  a.id = id;
  a.name = name;
  a.ext = "png";
  a.store_path = "/lib/images/" + id + ".png";
  // For id "abcd" this gives "/lib/thumbnails/ab/abcd.jpg"; no file is created.
  a.thumb_path = "/lib/thumbnails/" + id.substr(0, 2) + "/" + id + ".jpg";
  a.size = 1234;
  a.width = 64;
  a.height = 48;
  a.duration = 0.0;
  a.rating = 0;
  a.source = "imported";
  a.created_at = 1700000000;
  return a;
}

}  // namespace qv::core::library::testing
