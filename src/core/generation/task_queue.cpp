/*
 * Turns rows of the task table into TaskRow values, for get_task and for other queries that select
 * kTaskColumns.
 */
#include "core/generation/task_queue.h"

#include <fmt/format.h>

#include "db/row_read.h"

namespace qv::core::generation {

Result<TaskRow> map_task_row(const db::Statement& row) {
  // The positions follow kTaskColumns, so a column added or moved there needs the same change
  // here. The first column that cannot be read ends the mapping with its error.
  TaskRow t;
  t.id = QV_TRY(db::read_text(row, 0));
  t.kind = QV_TRY(db::read_text(row, 1));
  t.payload = QV_TRY(db::read_text(row, 2));
  t.status = QV_TRY(db::read_text(row, 3));
  t.attempts = QV_TRY(db::read_i64(row, 4));
  t.max_attempts = QV_TRY(db::read_i64(row, 5));
  t.error = QV_TRY(db::read_opt_text(row, 6));
  t.created_at = QV_TRY(db::read_i64(row, 7));
  t.started_at = QV_TRY(db::read_opt_i64(row, 8));
  t.finished_at = QV_TRY(db::read_opt_i64(row, 9));
  t.provider = QV_TRY(db::read_opt_text(row, 10));
  return t;
}

Result<std::optional<TaskRow>> get_task(db::Database& db, std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM task_queue WHERE id=?1 LIMIT 1", kTaskColumns);
  auto conn = db.lock();
  return db::query_first(conn, sql, map_task_row, id);
}

}  // namespace qv::core::generation
