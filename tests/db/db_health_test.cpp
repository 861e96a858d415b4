/*
 * Checks the one-line health summary, which joins the number of tables, the availability of
 * full-text search and the number of waiting jobs, on a full library and on a database with no job
 * table.
 */
#include "db/db_health.h"

#include <gtest/gtest.h>

#include "db/migrations.h"
#include "db_test_util.h"

namespace qv::db {
namespace {

using test::exec;
using test::ScratchDir;

TEST(DbHealth, ReportsTablesFtsAndOnlyQueuedJobs) {
  ScratchDir dir;
  auto db = testing::open_at_version(dir / "library.db", kSchemaVersion);
  const auto tables = test::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
  // 46 tables of the schema, plus the five shadow tables of the search index.
  EXPECT_EQ(tables, 51);
  EXPECT_EQ(db_health_line(db).value(), "tables=51 | fts5=true | queued_tasks=0");

  // Six jobs cover five states, and just the two queued ones may be counted.
  exec(db, R"sql(
    INSERT INTO task_queue (id, kind, payload, status, created_at) VALUES
      ('1', 'g', '{}', 'queued', 1), ('2', 'g', '{}', 'queued', 1), ('3', 'g', '{}', 'running', 1),
      ('4', 'g', '{}', 'done', 1), ('5', 'g', '{}', 'failed', 1), ('6', 'g', '{}', 'cancelled', 1);
  )sql");
  EXPECT_EQ(db_health_line(db).value(), "tables=51 | fts5=true | queued_tasks=2");
}

TEST(DbHealth, AnswersWithoutTheJobTable) {
  ScratchDir dir;
  // Opened without migrations, so the single table is the one made here. The missing job table
  // must read as 0 waiting jobs and not as an error.
  auto db = open_database(dir / "other.db").value();
  exec(db, "CREATE TABLE notes (t TEXT);");
  EXPECT_EQ(db_health_line(db).value(), "tables=1 | fts5=true | queued_tasks=0");
}

}  // namespace
}  // namespace qv::db
