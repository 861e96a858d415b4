/*
 * Counts tables and queued tasks and tests for FTS5, then formats the answers into one line; an
 * error from either of the first two steps ends the function early.
 */
#include "db/db_health.h"

#include <fmt/format.h>

namespace qv::db {

Result<std::string> db_health_line(Database& db) {
  std::int64_t tables = 0;
  {
    // The scope frees this lock before fts5_available asks for it again.
    auto conn = db.lock();
    tables = QV_TRY(
        conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"));
  }
  const bool fts5 = QV_TRY(fts5_available(db));
  std::int64_t queued = 0;
  {
    auto conn = db.lock();
    // A database without task_queue still answers; the count is then 0.
    queued =
        conn.query_value<std::int64_t>("SELECT COUNT(*) FROM task_queue WHERE status=?1", "queued")
            .value_or(0);
  }
  return fmt::format("tables={} | fts5={} | queued_tasks={}", tables, fts5, queued);
}

}  // namespace qv::db
