/*
 * Creates, archives, restores and reads creative threads. The writing commands take the lock, open
 * a transaction, touch the project's canvas and commit at the end, so an early return keeps none
 * of their changes. Archiving and restoring share change_archived and differ only in their UPDATE,
 * whose WHERE clause decides whether there is anything to change.
 */
#include "core/canvas/thread_commands.h"

#include <fmt/format.h>

#include "db/row_read.h"
#include "support/unicode.h"

namespace qv::core::canvas {
namespace {

const std::string kThreadByIdSql =
    "SELECT " + std::string(kCreativeThreadColumns) + " FROM creative_threads WHERE id=?1";

// The update must take the thread id as ?1 and the stamp as ?2, and must match only a thread not
// yet in the wanted state, because the number of changed rows is the answer.
Result<bool> change_archived(db::Database& db, std::string_view thread_id, std::string_view update,
                             std::int64_t now) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  auto project = QV_TRY(conn.query_optional(
      "SELECT project_id FROM creative_threads WHERE id=?1",
      [](const db::Statement& s) { return s.get_text(0); }, thread_id));
  if (!project) return false;
  const auto changed = QV_TRY(conn.execute(update, thread_id, now));
  // Returns before the touch and the commit, so archiving an archived thread leaves the canvas as
  // it was.
  if (changed == 0) return false;
  QV_TRY(touch_project_canvas(conn, *project, now));
  QV_TRY(tx.commit());
  return true;
}

}  // namespace

Result<CreativeThread> create_creative_thread(db::Database& db, const NewCreativeThread& t,
                                              std::int64_t now) {
  QV_TRY(require_non_empty(t.id, "thread id"));
  QV_TRY(require_non_empty(t.project_id, "project id"));
  QV_TRY(require_non_empty(t.title, "thread title"));
  const std::string_view title = text::trim_white_space(t.title);
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction());
  QV_TRY(touch_project_canvas(conn, t.project_id, now));
  if (auto stored = QV_TRY(db::query_first(conn, kThreadByIdSql, map_creative_thread_row, t.id))) {
    // The trimmed title is compared, so " Plan " sent again matches the stored "Plan".
    if (stored->project_id != t.project_id || stored->title != title ||
        stored->origin != t.origin) {
      return fail(
          canvas_error(fmt::format("stable thread id {} replayed with different content", t.id)));
    }
    // The thread row stays unchanged on a replay, but the canvas touch made above is kept.
    QV_TRY(tx.commit());
    return std::move(*stored);
  }
  QV_TRY(conn.execute(
      "INSERT INTO creative_threads (id,project_id,title,origin,created_at,updated_at) VALUES "
      "(?1,?2,?3,?4,?5,?5)",
      t.id, t.project_id, title, to_text(t.origin), now));
  // Read back through the same mapper as a replay, so both answers come from the stored row.
  auto stored = QV_TRY(db::query_first(conn, kThreadByIdSql, map_creative_thread_row, t.id));
  if (!stored) return fail(AppError::db(DbError::no_rows()));
  QV_TRY(tx.commit());
  return std::move(*stored);
}

Result<bool> archive_creative_thread(db::Database& db, std::string_view thread_id,
                                     std::int64_t now) {
  return change_archived(
      db, thread_id,
      "UPDATE creative_threads SET archived_at=?2,updated_at=?2 WHERE id=?1 AND archived_at IS "
      "NULL",
      now);
}

Result<bool> restore_creative_thread(db::Database& db, std::string_view thread_id,
                                     std::int64_t now) {
  return change_archived(
      db, thread_id,
      "UPDATE creative_threads SET archived_at=NULL,updated_at=?2 WHERE id=?1 AND archived_at IS "
      "NOT NULL",
      now);
}

Result<std::optional<CreativeThread>> get_creative_thread(db::Database& db,
                                                          std::string_view thread_id) {
  auto conn = db.lock();
  return db::query_first(conn, kThreadByIdSql, map_creative_thread_row, thread_id);
}

}  // namespace qv::core::canvas
