/*
 * Writes a generation job's beginning, completion and ending to the database, each in an immediate
 * transaction under the connection lock, so the row, the canvas and the diagnostics attempt move
 * together. Beginning stores the row before the turn is drawn; completion ingests the files before
 * it takes the lock, then records, draws and marks done. Failures fall in two kinds: some return
 * early and drop the open transaction, others (the conversation link, the ingestion phase, the
 * attempt's closing) travel in the result while the step goes on.
 */
#include "core/generation/job_steps.h"

#include "core/generation/diagnostics.h"
#include "core/generation/task_store.h"
#include "core/records/analyses.h"

namespace qv::core::generation {

canvas::GenerationProjectionRequest projection_of(const GenJob& job) {
  canvas::GenerationProjectionRequest r;
  r.project_id = job.project_id.value_or("");
  r.thread_id = job.thread_id.value_or("");
  // A job without a conversation is drawn as a conversation of its own, under its job id.
  r.generation_conversation_id = job.conversation_id.value_or(job.id);
  r.job_id = job.id;
  r.turn_key = job.turn_key.value_or("");
  r.prompt = job.prompt;
  r.applied_prompt = job.applied_prompt.value_or(job.prompt);
  r.provider = job.provider;
  r.references = job.references;
  r.reference_node_ids = job.reference_node_ids;
  r.provider_session_id = job.session_id;
  r.ratio = job.ratio;
  if (job.visual_profile) {
    const auto& v = *job.visual_profile;
    r.visual_profile = canvas::VisualProfileRefV1{v.profile_id, v.version, v.hash};
  }
  r.parent_node_id = job.parent_node_id;
  r.parent_asset_path = job.parent_asset_path;
  r.creative_relation = job.creative_relation;
  return r;
}

Result<JobBegun> begin_generation_job(db::Database& db, const GenJob& job,
                                      const JobBeginning& beginning) {
  JobBegun out;
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  QV_TRY(advance_generation_diagnostic_phase(conn, beginning.attempt_id, job.id, "task_setup"));
  // The row has to exist before the projection runs, because a projection failure is written onto
  // it below.
  QV_TRY(upsert_generation_job(conn, job));
  if (job.conversation_id && beginning.anchor_session_id) {
    auto linked = records::link_generation_conversation(conn, *beginning.anchor_session_id,
                                                        *job.conversation_id);
    if (!linked) out.link_error = std::move(linked).error();
  }
  if (beginning.projection) {
    auto projected = canvas::project_generation_onto_canvas(conn, *beginning.projection);
    if (!projected) {
      // The turn could not be drawn: the job is over before it ran, and its row says why.
      (void)mark_task_failed(conn, job.id, format_app_error(projected.error()));
      // Commits although the call fails: returning without it would roll back the row together
      // with the reason just stored on it. The attempt stays in "task_setup" in that case.
      QV_TRY(tx.commit());
      return fail(std::move(projected).error());
    }
  }
  QV_TRY(advance_generation_diagnostic_phase(conn, beginning.attempt_id, job.id, "provider"));
  QV_TRY(tx.commit());
  return out;
}

Result<JobCompleted> complete_generation_job(const GenerationContext& ctx,
                                             std::string_view attempt_id,
                                             const GeneratedAssetsRequest& outputs,
                                             const std::optional<std::string>& card_session) {
  const GenJob& job = outputs.job;
  JobCompleted out;
  if (auto phase = advance_generation_diagnostic_phase(*ctx.db, attempt_id, job.id, "ingestion",
                                                       std::nullopt);
      !phase) {
    out.phase_error = std::move(phase).error();
  }
  // Runs before the lock below is taken, since each ingest takes it for itself. An error here
  // returns before the row is touched.
  out.assets = QV_TRY(ingest_generated_outputs(*ctx.db, *ctx.paths, ctx.data_folder.get(),
                                               *ctx.providers, outputs));
  auto conn = ctx.db->lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  QV_TRY(record_generation_meta(conn, outputs, out.assets));
  if (!job.internal_agent) {
    QV_TRY(canvas::project_generation_outputs(conn, job.project_id.value_or(""),
                                              job.thread_id.value_or(""), job.id,
                                              job.turn_key.value_or(""), card_session, out.assets));
  }
  QV_TRY(mark_task_done(conn, job.id));
  // Closes the attempt in a transaction nested in the open one, so a failure there undoes only its
  // own writes and ends up in `close_error`, while the assets' records, the cards and the done row
  // still commit.
  auto closed = [&]() -> Result<void> {
    auto attempt = QV_TRY(conn.transaction());
    QV_TRY(finish_generation_diagnostic_row(conn, attempt_id, job.id, std::nullopt));
    return attempt.commit();
  }();
  if (!closed) out.close_error = std::move(closed).error();
  QV_TRY(tx.commit());
  return out;
}

JobStatus ending_status(const AppError& reason) {
  return reason.is_cancelled() ? JobStatus::kCancelled : JobStatus::kFailed;
}

Result<void> end_generation_job(db::Database& db, const GenJob& job, const AppError& reason) {
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  // The result is held rather than returned at once, so a row that could not be marked still lets
  // the card update and the commit happen; its error is returned last.
  auto marked = reason.is_cancelled() ? mark_task_cancelled(conn, job.id)
                                      : mark_task_failed(conn, job.id, format_app_error(reason));
  if (!job.internal_agent) {
    (void)canvas::set_generation_prompt_status(
        conn, job.project_id.value_or(""), job.thread_id.value_or(""), job.id,
        job.turn_key.value_or(""), std::string(status_text(ending_status(reason))), std::nullopt);
  }
  QV_TRY(tx.commit());
  return marked;
}

}  // namespace qv::core::generation
