// Recording the id under which a provider's remote submission was accepted. The report comes
// from the job's progress forwarder, which runs beside the job and may be late: the job may
// already be settled when it arrives.
#pragma once

#include <optional>
#include <string_view>

#include "core/generation/gen_job.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::generation {

struct SubmitRecord {
  // The job as stored after the write.
  GenJob job;
  // False when the row was already done, failed or cancelled: then only the payload's
  // `submit_id` changed, and the row's status, error and the job's status stayed as they were.
  bool row_active = false;

  // A submit moves the card of a job still under way that sits on a canvas.
  bool moves_card() const { return row_active && job.project_id && job.thread_id && job.turn_key; }
};

// Stores `submit_id` on the job's row in one transaction. A row still queued or running also
// moves to "querying" (a job status of "done", "failed" or "cancelled" is kept) with the row
// status that follows; a settled row is never put back to running. The job's canvas card takes
// the new status in the same transaction (a card that cannot be moved leaves the row written).
// Nothing when no row with that id holds a readable generation job. Fails with the database's
// error.
Result<std::optional<SubmitRecord>> record_generation_submit(db::Database& db,
                                                             std::string_view job_id,
                                                             std::string_view submit_id);

}  // namespace qv::core::generation
