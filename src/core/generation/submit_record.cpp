/*
 * Writes a provider's submit id into a job's stored row and, for a job still under way, moves its
 * status on. Reading, deciding and writing share one Immediate transaction, so no other writer can
 * change the row's status in between. The commit comes last, after the row and the card.
 */
#include "core/generation/submit_record.h"

#include <fmt/format.h>

#include <string>

#include "core/canvas/generation_projection.h"
#include "core/generation/task_store.h"
#include "db/row_read.h"

namespace qv::core::generation {

namespace {

// An unknown status (no value) and kCancelledLocal count as not settled, so on an active row they
// give way to kQuerying.
bool is_settled_job_status(std::optional<JobStatus> s) {
  return s == JobStatus::kDone || s == JobStatus::kFailed || s == JobStatus::kCancelled;
}

}  // namespace

Result<std::optional<SubmitRecord>> record_generation_submit(db::Database& db,
                                                             std::string_view job_id,
                                                             std::string_view submit_id) {
  static const std::string read_sql =
      fmt::format("SELECT {} FROM task_queue WHERE id=?1 LIMIT 1", kTaskColumns);
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  auto row = QV_TRY(db::query_first(conn, read_sql, map_task_row, job_id));
  if (!row) return std::optional<SubmitRecord>();
  auto job = parse_generation_job(*row);
  if (!job) return std::optional<SubmitRecord>();

  job->submit_id = std::string(submit_id);
  const auto row_status = row->known_status();
  const bool active = row_status == RowStatus::kQueued || row_status == RowStatus::kRunning;
  if (active && !is_settled_job_status(job->known_status())) job->set_status(JobStatus::kQuerying);
  // Must follow the change above: a queued row whose job was submitting is now querying, so the
  // row becomes running. An active row whose job already says done becomes done.
  const auto status = row_status_for_job_status(job->status);
  const std::string payload = QV_TRY(serialize_gen_job_payload(*job));
  if (active) {
    QV_TRY(conn.execute("UPDATE task_queue SET payload=?2, status=?3 WHERE id=?1", job->id, payload,
                        status));
  } else {
    QV_TRY(conn.execute("UPDATE task_queue SET payload=?2 WHERE id=?1", job->id, payload));
  }
  // The job is moved away here; later steps read rec.job.
  SubmitRecord rec{std::move(*job), active};
  if (rec.moves_card()) {
    // Its own savepoint: a card that fails to move rolls back alone.
    const auto& j = rec.job;
    (void)canvas::set_generation_prompt_status(conn, *j.project_id, *j.thread_id, j.id, *j.turn_key,
                                               j.status, std::string(submit_id));
  }
  QV_TRY(tx.commit());
  return std::optional<SubmitRecord>(std::move(rec));
}

}  // namespace qv::core::generation
