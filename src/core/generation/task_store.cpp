/*
 * Stores generation jobs in the task table, settles them, sets failed or cancelled ones running
 * again and lists the active ones. Conditions on a row's state or owner sit in the SQL, so test
 * and change are one statement; the upsert, rearm and claim functions read the outcome from the
 * count of changed rows. Functions given a Database take its lock, while those given a DbConn run
 * on the caller's connection and can join its transaction.
 */
#include "core/generation/task_store.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/generation/submit_id.h"
#include "db/row_read.h"
#include "support/json_append.h"
#include "support/json_value.h"

namespace qv::core::generation {

namespace {

// On a conflict the stored created_at stays and error is cleared. The owner is compared with IS
// because NULL = NULL is not true in SQL: with = a job without project or thread could not be
// stored a second time.
constexpr const char* kUpsertSql =
    "INSERT INTO task_queue (id, kind, payload, status, created_at, started_at, finished_at, "
    "provider, project_id, thread_id, creative_launch_id)\n"
    "VALUES (?1, 'generation', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "payload=excluded.payload,\n"
    "status=excluded.status,\n"
    "started_at=excluded.started_at,\n"
    "finished_at=excluded.finished_at,\n"
    "error=NULL,\n"
    "provider=excluded.provider,\n"
    "project_id=excluded.project_id,\n"
    "thread_id=excluded.thread_id,\n"
    "creative_launch_id=excluded.creative_launch_id\n"
    "WHERE task_queue.project_id IS excluded.project_id AND task_queue.thread_id IS "
    "excluded.thread_id";

// The status test makes this work once: a second call finds the row running and changes nothing.
// The payload stays as stored.
constexpr const char* kRearmByTurnKeySql =
    "UPDATE task_queue SET status='running',error=NULL,finished_at=NULL\n"
    "WHERE id=?1 AND kind='generation' AND status IN ('failed','cancelled') AND "
    "json_extract(payload,'$.turn_key')=?2";

// WHERE sees the row as it was before the update, so ?3 is compared with the submit id already
// stored, not with the one in the new payload.
constexpr const char* kRearmBySubmitIdSql =
    "UPDATE task_queue SET payload=?1,status='running',error=NULL,finished_at=NULL\n"
    "WHERE id=?2 AND kind='generation' AND status IN ('failed','cancelled')\n"
    "AND json_extract(payload,'$.submit_id')=?3";

// Inserts a new row, or takes over a failed or cancelled one that has neither project nor thread.
// Another row under the same id stays untouched and the count is 0. A row taken over keeps its
// created_at.
constexpr const char* kClaimOrphanSql =
    "INSERT INTO task_queue (id, kind, payload, status, created_at, started_at, provider)\n"
    "VALUES (?1, 'generation', ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "kind='generation',\n"
    "payload=excluded.payload,\n"
    "status=excluded.status,\n"
    "started_at=excluded.started_at,\n"
    "finished_at=NULL,\n"
    "error=NULL,\n"
    "provider=excluded.provider\n"
    "WHERE task_queue.status IN ('failed','cancelled') AND task_queue.project_id IS NULL\n"
    "AND task_queue.thread_id IS NULL";

struct Owner {
  std::optional<std::string> project_id;
  std::optional<std::string> thread_id;
};

Result<Owner> map_owner(const db::Statement& row) {
  Owner o;
  o.project_id = QV_TRY(db::read_opt_text(row, 0));
  o.thread_id = QV_TRY(db::read_opt_text(row, 1));
  return o;
}

// The refusal of an upsert that would move the job's row to another project or thread.
AppError owner_change_error(db::DbConn& conn, const GenJob& job) {
  auto stored = db::query_first(conn, "SELECT project_id,thread_id FROM task_queue WHERE id=?1",
                                map_owner, job.id);
  // A failed read takes the place of the refusal; a row that is not found is reported as (None,
  // None).
  if (!stored) return std::move(stored).error();
  const Owner was = stored->value_or(Owner{});
  return AppError::other(
      fmt::format("generation job {} owner cannot change from ({}, {}) to ({}, {})", job.id,
                  debug_optional_text(was.project_id), debug_optional_text(was.thread_id),
                  debug_optional_text(job.project_id), debug_optional_text(job.thread_id)));
}

// Drops the count of changed rows, so an id that matches no row is still a success. The arguments
// bind in order from ?1.
Result<void> mark(db::DbConn& conn, std::string_view sql, auto&&... args) {
  QV_TRY(conn.execute(sql, args...));
  return {};
}

Result<void> mark(db::Database& db, std::string_view sql, auto&&... args) {
  auto conn = db.lock();
  return mark(conn, sql, args...);
}

// None of the three mark statements tests the current status, so a later mark replaces an earlier
// one. Only the failed one writes error; the others leave it as it was.
constexpr const char* kMarkDoneSql =
    "UPDATE task_queue SET status='done', finished_at=?1 WHERE id=?2";
constexpr const char* kMarkFailedSql =
    "UPDATE task_queue SET status='failed', finished_at=?1, error=?2 WHERE id=?3";
constexpr const char* kMarkCancelledSql =
    "UPDATE task_queue SET status='cancelled', finished_at=?1 WHERE id=?2";

}  // namespace

RowStatus row_status_for_job_status(std::optional<JobStatus> s) {
  // A status text this code does not know keeps its row among the active ones, though
  // is_active_job_status says false for it.
  if (!s) return RowStatus::kRunning;
  // There is no default label, so a compiler can warn when a new JobStatus is not handled here.
  switch (*s) {
    case JobStatus::kDone:
      return RowStatus::kDone;
    case JobStatus::kFailed:
      return RowStatus::kFailed;
    case JobStatus::kQueued:
    case JobStatus::kSubmitting:
      return RowStatus::kQueued;
    case JobStatus::kCancelled:
    case JobStatus::kCancelledLocal:
      return RowStatus::kCancelled;
    case JobStatus::kRunning:
    case JobStatus::kQuerying:
    case JobStatus::kDownloading:
    case JobStatus::kIngesting:
      return RowStatus::kRunning;
  }
  return RowStatus::kRunning;
}

std::string_view row_status_for_job_status(std::string_view s) {
  return json::enum_text(row_status_for_job_status(json::enum_from_text<JobStatus>(s)));
}

bool is_active_job_status(std::optional<JobStatus> s) {
  if (!s) return false;
  switch (*s) {
    case JobStatus::kQueued:
    case JobStatus::kRunning:
    case JobStatus::kSubmitting:
    case JobStatus::kQuerying:
    case JobStatus::kDownloading:
    case JobStatus::kIngesting:
      return true;
    case JobStatus::kDone:
    case JobStatus::kFailed:
    case JobStatus::kCancelled:
    case JobStatus::kCancelledLocal:
      return false;
  }
  return false;
}

std::string debug_optional_text(const std::optional<std::string>& value) {
  // An absent value prints as None, while the text "None" prints as Some("None"), so the two stay
  // apart in an error message.
  if (!value) return "None";
  std::string out = "Some(";
  json::append_quoted(out, *value);
  out += ')';
  return out;
}

Result<std::vector<TaskRow>> list_active_tasks(db::Database& db) {
  // The status index hands the rows over as two runs, queued then running, each oldest first;
  // merging them here costs one pass, where ORDER BY created_at had SQLite sort every payload.
  // On equal times the merge keeps queued rows first and each run in its index order, as the
  // sort did.
  static const std::string sql = fmt::format(
      "SELECT {} FROM task_queue WHERE status IN ('queued','running')\n"
      "ORDER BY status ASC, created_at ASC",
      kTaskColumns);
  // The lambda ends the lock's life once the rows are read, so the merge runs without it.
  auto rows = QV_TRY([&] {
    auto conn = db.lock();
    return db::query_rows(conn, sql, map_task_row);
  }());
  // Finds the border between the two runs, which relies on the query putting queued before
  // running. Either run may be empty.
  const auto running = std::ranges::find_if(
      rows, [](const TaskRow& r) { return r.known_status() != RowStatus::kQueued; });
  // Queued rows at 10 and 30 with running ones at 20 and 30 come out as queued 10, running 20,
  // queued 30, running 30.
  std::inplace_merge(rows.begin(), running, rows.end(), [](const TaskRow& a, const TaskRow& b) {
    return a.created_at < b.created_at;
  });
  return rows;
}

std::vector<GenJobListEntry> collect_active_generation_jobs(const std::vector<TaskRow>& rows) {
  std::vector<GenJobListEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto job = parse_generation_job(row);
    // Rows whose payload does not parse are skipped without an error, so one bad row does not hide
    // the rest.
    if (!job || job->internal_agent) continue;
    // Taken from the job's own status in the payload, not from the row's column, and read before
    // the job is moved away below.
    const bool running = is_active_job_status(job->known_status());
    out.push_back(GenJobListEntry{std::move(*job), running});
  }
  return out;
}

std::string gen_job_list_json(const std::vector<GenJobListEntry>& entries) {
  // Sized from the entries' texts (plus the keys and some escaping), so that 10k entries are
  // written into one buffer rather than regrown and copied near the end.
  constexpr std::size_t kEntryBytes = 480;
  auto opt = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
  // Two bytes for the brackets around the list. An eighth of the prompt is added below for
  // escapes, so an 800-byte prompt counts as 900.
  std::size_t bytes = 2;
  for (const auto& e : entries) {
    bytes += kEntryBytes + e.id.size() + e.media.size() + e.provider.size() + e.status.size() +
             e.prompt.size() + e.prompt.size() / 8 + opt(e.applied_prompt) + opt(e.submit_id) +
             opt(e.session_id) + opt(e.conversation_id) + opt(e.thread_id) +
             opt(e.creative_session_id) + opt(e.turn_key) + opt(e.parent_node_id) +
             opt(e.parent_asset_path) + opt(e.project_id) + opt(e.ratio);
    // Three bytes more for two quotes and a comma.
    for (const auto& r : e.references) bytes += r.size() + 3;
    // Five bytes cover an absent id written as null with its comma; a present one needs only three
    // beyond its text.
    for (const auto& r : e.reference_node_ids) bytes += opt(r) + 5;
  }
  std::string out;
  // Only an estimate: if escaping needs more, the string grows and nothing is cut off.
  out.reserve(bytes);
  json::append_value(out, entries);
  return out;
}

Result<std::string> upsert_generation_job(db::Database& db, const GenJob& job) {
  auto conn = db.lock();
  return upsert_generation_job(conn, job);
}

Result<std::string> upsert_generation_job(db::DbConn& conn, const GenJob& job) {
  // Both the status column and the payload come from the same job, so they agree after the write.
  // The job's turn_key is what goes into creative_launch_id.
  const std::string_view status = row_status_for_job_status(job.status);
  const std::string payload = QV_TRY(serialize_gen_job_payload(job));
  // The row of another owner is left as it is (the upsert's condition); only then is it read,
  // for the refusal.
  const auto written = QV_TRY(conn.execute(kUpsertSql, job.id, payload, status, job.created_at,
                                           job.started_at, job.finished_at, job.provider,
                                           job.project_id, job.thread_id, job.turn_key));
  // An insert or an allowed update counts one row, so zero means that the owner condition refused
  // it.
  if (written == 0) return fail(owner_change_error(conn, job));
  return job.id;
}

Result<void> mark_task_done(db::Database& db, std::string_view id) {
  return mark(db, kMarkDoneSql, db.clock().unix_seconds(), id);
}

Result<void> mark_task_done(db::DbConn& conn, std::string_view id) {
  return mark(conn, kMarkDoneSql, conn.clock().unix_seconds(), id);
}

Result<void> mark_task_failed(db::Database& db, std::string_view id, std::string_view error) {
  return mark(db, kMarkFailedSql, db.clock().unix_seconds(), error, id);
}

Result<void> mark_task_failed(db::DbConn& conn, std::string_view id, std::string_view error) {
  return mark(conn, kMarkFailedSql, conn.clock().unix_seconds(), error, id);
}

Result<void> mark_task_cancelled(db::Database& db, std::string_view id) {
  return mark(db, kMarkCancelledSql, db.clock().unix_seconds(), id);
}

Result<void> mark_task_cancelled(db::DbConn& conn, std::string_view id) {
  return mark(conn, kMarkCancelledSql, conn.clock().unix_seconds(), id);
}

// True when the row was set running. False, without an error, when there is no such row, it is not
// failed or cancelled, or its turn key differs.
Result<bool> rearm_generation_task_by_turn_key(db::Database& db, const ProviderTable& providers,
                                               const GenJob& job) {
  const bool cloud = providers.of(EngineKind::kCloud).names(job.provider);
  if (job.media != "video" || !cloud || !job.turn_key) {
    return fail(AppError::other("待取回的云视频任务无效"));
  }
  auto conn = db.lock();
  return QV_TRY(conn.execute(kRearmByTurnKeySql, job.id, *job.turn_key)) == 1;
}

Result<bool> rearm_generation_task_by_submit_id(db::Database& db, const ProviderTable& providers,
                                                const GenJob& job) {
  const std::string_view dreamina = providers.of(EngineKind::kDreamina).job_id();
  // Without the empty test, a job with an empty provider would match a table that has no id for
  // this engine.
  if (job.media != "video" || dreamina.empty() || job.provider != dreamina || !job.submit_id) {
    return fail(AppError::other("待取回的视频任务无效"));
  }
  // The id is checked and the payload built before the lock is taken, so a refusal here touches no
  // row.
  QV_TRY(check_submit_id(*job.submit_id));
  const std::string payload = QV_TRY(serialize_gen_job_payload(job));
  auto conn = db.lock();
  return QV_TRY(conn.execute(kRearmBySubmitIdSql, payload, job.id, *job.submit_id)) == 1;
}

Result<bool> claim_orphan_generation_job(db::Database& db, const GenJob& job) {
  // A missing submit id is checked as an empty one, which is refused, so no job is claimed without
  // an id.
  QV_TRY(check_submit_id(job.submit_id.value_or("")));
  const std::string payload = QV_TRY(serialize_gen_job_payload(job));
  auto conn = db.lock();
  return QV_TRY(conn.execute(kClaimOrphanSql, job.id, payload,
                             row_status_for_job_status(job.status), job.created_at, job.started_at,
                             job.provider)) == 1;
}

// Undoes a rearm: puts back the error and finish time that it cleared, so `before` must have been
// read ahead of it. A row that has left running since then is not touched. The status becomes
// failed even if it was cancelled before.
Result<void> return_rearmed_task_to_failed(db::Database& db, const TaskRow& before) {
  return mark(db,
              "UPDATE task_queue SET status='failed', error=?2, finished_at=?3 WHERE id=?1 AND "
              "status='running'",
              before.id, before.error, before.finished_at);
}

// A queued or running row stays in place, and the call still succeeds because mark drops the
// count.
Result<void> delete_finished_task(db::Database& db, std::string_view id) {
  return mark(db, "DELETE FROM task_queue WHERE id=?1 AND status IN ('done','failed','cancelled')",
              id);
}

}  // namespace qv::core::generation
