// The steps of a generation job as the job store writes them: each step is one call, run on the
// blocking pool, and its database writes are one transaction, so a crash between two writes of
// a step cannot leave, say, a running row without its canvas card or a done row without its
// output cards.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/canvas/generation_projection.h"
#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "core/generation/generation_results.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::generation {

// The job's turn as its canvas draws it, read from the record: the card's provider session is
// the job's session (a run that resumes a Codex thread names that one instead). A missing
// project, thread or turn key reads as an empty text, which the projection refuses.
canvas::GenerationProjectionRequest projection_of(const GenJob& job);

// What `begin_generation_job` writes besides the job's row.
struct JobBeginning {
  // The diagnostics attempt of the turn.
  std::string attempt_id;
  // The session the job's conversation is anchored on, when the request named one.
  std::optional<std::string> anchor_session_id;
  // The turn as it is drawn on its canvas; none for a job an agent started.
  std::optional<canvas::GenerationProjectionRequest> projection;
};

struct JobBegun {
  // The conversation link that could not be written; the job goes on without it.
  std::optional<AppError> link_error;
};

// In one transaction: the attempt's phase "task_setup", the job's row, the conversation link,
// the canvas turn and the phase "provider". A projection failure is kept as the row's failure
// (the row stays, failed with the error's text, and no card is drawn) and is the call's error;
// any other failure writes nothing. Blocking; takes the database lock.
Result<JobBegun> begin_generation_job(db::Database& db, const GenJob& job,
                                      const JobBeginning& beginning);

struct JobCompleted {
  std::vector<assets::Asset> assets;
  // The phase "ingestion" and the closing of the attempt that could not be written; the job is
  // done without them.
  std::optional<AppError> phase_error;
  std::optional<AppError> close_error;
};

// Ingests the outputs of `outputs.job` (each ingest takes the lock for itself; assets ingested
// before a failure stay), then in one transaction records what they remember of the job
// (record_generation_meta), puts them on the job's canvas (unless an agent started it, with
// `card_session` as the card's provider session), marks the row done and closes the attempt as
// done. Any failure of the records, the cards or the row leaves none of them behind and is the
// call's error. Blocking.
Result<JobCompleted> complete_generation_job(const GenerationContext& ctx,
                                             std::string_view attempt_id,
                                             const GeneratedAssetsRequest& outputs,
                                             const std::optional<std::string>& card_session);

// Ends the job as cancelled (an `is_cancelled` reason) or failed with the reason's text: the
// row and, for a job on its canvas, the prompt card, in one transaction. The card is best
// effort; the error is the row's. Blocking; takes the database lock.
Result<void> end_generation_job(db::Database& db, const GenJob& job, const AppError& reason);

// The card status and event status a job ends with for that reason.
JobStatus ending_status(const AppError& reason);

}  // namespace qv::core::generation
