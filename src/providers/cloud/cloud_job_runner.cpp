/*
 * Takes up a remote cloud job again and brings it to an end in the local records. The runner
 * reports the start, stores the querying state, registers a cancel handle and then races that
 * handle's signal against polling. A result counts only if the runner can still take its own
 * registry entry out; whoever took the entry first decides instead. A fired signal marks the task
 * cancelled, a released one ends the runner silently.
 */
#include "providers/cloud/cloud_job_runner.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/generation/generation_results.h"
#include "core/generation/recovered_job.h"
#include "core/generation/recovery.h"
#include "core/generation/task_store.h"
#include "providers/cloud/job_poll.h"
#include "support/log.h"

namespace qv::providers::cloud {
namespace {

namespace asio = boost::asio;
using core::generation::GenerationContext;
using core::generation::GenJob;
using core::generation::on_blocking_pool;
using nlohmann::json;

asio::awaitable<Result<CloudDownload>> follow(const GenerateProxyClient& client,
                                              std::string submit_id) {
  auto url = client.access->cloud_function_url("generate-proxy");
  if (!url) co_return fail(AppError::cloud(kCloudNotConfigured));
  co_return co_await poll_cloud_job(client, std::move(*url), std::move(submit_id));
}

asio::awaitable<void> settle_cancelled(const GenerationContext& ctx, const GenJob& job) {
  // The canvas keeps its card as it is: the remote job runs on and can be taken up again.
  co_await on_blocking_pool(ctx,
                            [&] { (void)core::generation::mark_task_cancelled(*ctx.db, job.id); });
  core::generation::emit_error_chunk(ctx, job.id, kCloudRunnerCancelledMessage);
}

}  // namespace

asio::awaitable<void> run_cloud_job(GenerationContext ctx, GenerateProxyClient client,
                                    core::generation::RunningJobRegistry& registry, GenJob job,
                                    std::string submit_id) {
  core::generation::emit_recover_started(ctx, job, submit_id,
                                         core::generation::ReferenceCardIds::kListed);
  // Set before the write, so the stored row already says querying.
  job.set_status(core::generation::JobStatus::kQuerying);
  co_await on_blocking_pool(ctx, [&] {
    (void)core::generation::upsert_generation_job(*ctx.db, job);
    core::generation::update_creative_graph_for_job(ctx, job, "querying", submit_id);
  });

  auto [handle, signal] = core::generation::new_cancel_pair();
  // Releasing the replaced handle wakes an older runner of the same job, which then leaves without
  // writing a result.
  if (auto replaced = registry.register_running_job(job.id, std::move(handle))) replaced->release();

  using namespace asio::experimental::awaitable_operators;
  // The first to finish cancels the other: index 0 is the signal, index 1 the poll result.
  // `client` is this frame's own copy, which outlives the reference `follow` holds to it.
  auto raced = co_await (signal.wait() || follow(client, submit_id));
  if (raced.index() == 0) {
    if (std::get<0>(raced) == core::generation::CancelReason::kFired)
      co_await settle_cancelled(ctx, job);
    co_return;  // released: a newer runner of this job carries on
  }
  // Only our own entry goes; when it is gone, a cancel or a newer runner took it at this very
  // moment and decides.
  if (!registry.unregister_own_running_job(job.id, signal)) {
    // The handle has been taken, so this wait tells a cancel from a replacement; the finished poll
    // result is dropped in both cases.
    if (co_await signal.wait() == core::generation::CancelReason::kFired)
      co_await settle_cancelled(ctx, job);
    co_return;
  }
  auto result = std::move(std::get<1>(raced));
  if (!result) {
    co_await core::generation::fail_recovered_job(ctx, job, submit_id,
                                                  format_app_error(result.error()));
    co_return;
  }
  // Named first: GCC 12 mishandles owning temporaries inside a co_await.
  core::generation::RecoveredFiles files{std::move(result->files), std::move(result->folder)};
  auto done = co_await core::generation::finish_recovered_job(ctx, job, submit_id, std::move(files),
                                                              std::nullopt, "quorvelle-cloud");
  // A failure while taking in the files ends the job the same way as a failed poll.
  if (!done) {
    co_await core::generation::fail_recovered_job(ctx, job, submit_id,
                                                  format_app_error(done.error()));
  }
}

}  // namespace qv::providers::cloud
