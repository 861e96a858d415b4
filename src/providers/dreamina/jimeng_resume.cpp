/*
 * Picks up a task already submitted to Dreamina and brings its local job to an outcome.
 * resume_jimeng_job decides whether the job can be cancelled and owns the signal;
 * recover_jimeng_job marks the job as querying, runs the query under the CLI permit and then
 * records results, fails the job, settles a cancel or leaves it pending. The running-job registry
 * arbitrates between a finished query, a cancel and a newer resume, so a resume with a signal must
 * give up its own entry before it writes an outcome of its query.
 */
#include "providers/dreamina/jimeng_resume.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "core/generation/generation_results.h"
#include "core/generation/recovered_job.h"
#include "core/generation/recovery.h"
#include "core/generation/submit_id.h"
#include "core/generation/task_store.h"
#include "providers/dreamina/dreamina_cli.h"
#include "support/log.h"

namespace qv::providers::dreamina {

namespace asio = boost::asio;
using core::generation::CancelReason;
using core::generation::CancelSignal;
using core::generation::GenerationContext;
using core::generation::GenJob;
using core::generation::on_blocking_pool;
using nlohmann::json;

namespace {

auto worker_log() { return log::logger("generation_worker"); }

// Matches the error's text against the markers promised by DreaminaQueries; rewording those errors
// there would turn a waiting image job into a failed one.
bool still_pending(std::string_view error) {
  static constexpr std::array<std::string_view, 3> kMarkers = {"排队", "querying", "未下载到图片"};
  for (auto m : kMarkers) {
    if (error.find(m) != std::string_view::npos) return true;
  }
  return false;
}

void emit_chunk(const GenerationContext& ctx, json payload) {
  ctx.host->emit_event(core::events::kGenerationChunk, payload);
}

// Takes the CLI's permit (in arrival order) and runs the query under it.
asio::awaitable<Result<DreaminaDownload>> query_under_permit(const GenerationContext& ctx,
                                                             const JimengResumeDeps& deps,
                                                             bool video, std::string program,
                                                             std::string submit_id) {
  // A stored id reaches the CLI's argument vector here: one that could read as an option never.
  if (auto checked = core::generation::check_submit_id(submit_id); !checked) {
    co_return fail(checked.error());
  }
  // The permit lives as long as this coroutine, so it covers all tries and the waits between them.
  // Other holders of the same semaphore queue until the query ends or is cancelled.
  auto permit = co_await deps.cli_lock->acquire();
  if (video) co_return co_await deps.queries->query_dreamina_video(program, submit_id);
  co_return co_await deps.queries->query_dreamina_result(
      program, submit_id, ctx.timings.image_query_interval, ctx.timings.image_query_attempts);
}

asio::awaitable<void> fail_job(const GenerationContext& ctx, const GenJob& job,
                               const std::string& submit_id, const std::string& error) {
  co_await core::generation::fail_recovered_job(ctx, job, submit_id, error);
}

asio::awaitable<void> settle_cancelled(const GenerationContext& ctx, const GenJob& job) {
  // The store and graph updates run on the blocking pool, away from the coroutine's own thread.
  // Capturing by reference works because this frame waits for the lambda to finish. The chunk
  // follows afterwards, so a page reacting to it comes after the updates.
  co_await on_blocking_pool(ctx, [&] {
    (void)core::generation::mark_task_cancelled(*ctx.db, job.id);
    core::generation::update_creative_graph_for_job(ctx, job, "cancelled", job.session_id);
  });
  core::generation::emit_error_chunk(ctx, job.id, kResumeCancelledMessage);
}

asio::awaitable<void> record_results(const GenerationContext& ctx, const GenJob& job,
                                     const std::string& submit_id, DreaminaDownload download) {
  // Logged before the next line moves the files out, which would leave a count of 0.
  worker_log()->info("恢复续查成功：job={} 图={} 张", job.id, download.files.size());
  core::generation::RecoveredFiles files{std::move(download.files), std::move(download.dir)};
  auto done = co_await core::generation::finish_recovered_job(ctx, job, submit_id, std::move(files),
                                                              "jimeng", "jimeng");
  // A successful query can still end in a failed job, when storing its files does not succeed.
  if (!done) co_await fail_job(ctx, job, submit_id, format_app_error(done.error()));
}

}  // namespace

asio::awaitable<void> recover_jimeng_job(const GenerationContext& ctx, const JimengResumeDeps& deps,
                                         GenJob job, core::generation::CancelSignal* cancel,
                                         std::string submit_id) {
  core::generation::emit_recover_started(ctx, job, job.submit_id,
                                         core::generation::ReferenceCardIds::kLeftOut);
  job.set_status(core::generation::JobStatus::kQuerying);
  co_await on_blocking_pool(ctx, [&] {
    (void)core::generation::upsert_generation_job(*ctx.db, job);
    core::generation::update_creative_graph_for_job(ctx, job, "querying", submit_id);
  });

  // Looked up again on each resume; when no binary is found, the bare name "dreamina" is passed
  // on.
  const std::string program = find_dreamina_binary().value_or("dreamina").string();
  const bool video = job.media == "video";
  // Just a starting value: each branch below either assigns a result or returns.
  Result<DreaminaDownload> result = fail(AppError::other(""));
  if (cancel) {
    using namespace asio::experimental::awaitable_operators;
    // The race includes the wait for the permit, so a cancel also takes effect while the query is
    // still queued behind other Dreamina work. Index 0 is the signal, index 1 the query.
    auto raced =
        co_await (cancel->wait() || query_under_permit(ctx, deps, video, program, submit_id));
    if (raced.index() == 0) {
      if (std::get<0>(raced) == CancelReason::kFired) co_await settle_cancelled(ctx, job);
      co_return;  // released: a newer resume of this job carries on
    }
    result = std::move(std::get<1>(raced));
  } else {
    result = co_await query_under_permit(ctx, deps, video, program, submit_id);
  }

  if (cancel) {
    // The query ended; only our own entry goes. When it is no longer ours, a newer resume took
    // over or a cancel came at the same moment: they decide, not this one. Whoever took it
    // settles the handle at once.
    auto mine = deps.registry->unregister_own_running_job(job.id, *cancel);
    // Losing the entry discards the query's result, even a successful one, so that two parties
    // never settle the same job.
    if (!mine) {
      if (co_await cancel->wait() == CancelReason::kFired) co_await settle_cancelled(ctx, job);
      co_return;
    }
  }

  if (result) {
    co_await record_results(ctx, job, submit_id, std::move(*result));
    co_return;
  }
  const std::string error = format_app_error(result.error());
  worker_log()->info("恢复续查未完成：job={} err={}", job.id, error);
  // Only an image job can stay pending: its query gives up after a set number of tries, while the
  // video query keeps polling by itself. An image error containing "querying" sends
  // recover_polling and leaves the job's status as it is; the same text for a video fails the job.
  if (!video && still_pending(error)) {
    emit_chunk(ctx, {{"job_id", job.id}, {"kind", "recover_polling"}, {"message", error}});
    co_return;
  }
  co_await fail_job(ctx, job, submit_id, error);
}

// The context and deps are taken by value so that this frame owns them while recover_jimeng_job,
// which holds references to them, is suspended.
asio::awaitable<void> resume_jimeng_job(GenerationContext ctx, JimengResumeDeps deps, GenJob job,
                                        std::string submit_id) {
  if (job.media != "video") {
    co_await recover_jimeng_job(ctx, deps, std::move(job), nullptr, std::move(submit_id));
    co_return;
  }
  // The signal stays in this frame and is passed on as a pointer; the await below keeps it alive
  // for the whole poll.
  auto [handle, signal] = core::generation::new_cancel_pair();
  // A handle this one replaces is released as it goes: that resume ends quietly.
  deps.registry->register_running_job(job.id, std::move(handle));
  // Copied because the job is moved into the call below and the id is needed after it.
  const std::string id = job.id;
  co_await recover_jimeng_job(ctx, deps, std::move(job), &signal, std::move(submit_id));
  // Covers the early returns that leave the entry alone. It goes by the signal as well as the id,
  // so the entry of a newer resume of the same job stays.
  deps.registry->unregister_own_running_job(id, signal);
}

}  // namespace qv::providers::dreamina
