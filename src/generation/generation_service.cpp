#include "generation/generation_service.h"

#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "core/generation/generation_results.h"
#include "core/generation/generation_turn.h"
#include "core/generation/submit_id.h"
#include "core/generation/task_store.h"
#include "generation/local_engine.h"
#include "providers/dreamina/provider_id.h"
#include "support/clock.h"
#include "support/runtime.h"

namespace qv::generation {

namespace asio = boost::asio;
namespace gen = core::generation;
using gen::CreateImageArgs;
using gen::GenJob;

namespace {

inline constexpr char kCloudVideoMissing[] = "原视频任务不存在";
inline constexpr char kCloudVideoUnconfirmed[] = "原视频任务状态尚无法确认；不会重新生成";
inline constexpr char kOrphanBusy[] = "该任务正在查询或已经入库，无需重复取回";
inline constexpr char kVideoMissing[] = "未找到待取回视频任务";
inline constexpr char kVideoUnreadable[] = "任务数据无效";
inline constexpr char kVideoMismatch[] = "待取回任务与原视频提交不匹配";
inline constexpr char kVideoBusy[] = "该视频正在查询或已经入库，无需重复取回";
inline constexpr char kVideoAlreadyRearmed[] = "该视频已经开始取回，无需重复操作";

// The engine of the job, made once its set-up phase is written; the Dreamina model version is
// read as the settings are at submission.
gen::ProviderFactory engine_factory(const GenerationServiceDeps& deps,
                                    const std::optional<std::string>& provider) {
  std::optional<std::string> model;
  if (deps.dreamina_model_version) model = deps.dreamina_model_version();
  LocalEngineSources sources{deps.engines, {}};
  return [provider, cloud = deps.cloud, model, sources] {
    return resolve_agent_local_engine(provider, cloud, model, sources);
  };
}

// The row and its job; nothing when there is no row, no generation job or no readable payload.
struct StoredJob {
  gen::TaskRow row;
  std::optional<GenJob> job;
};
Result<std::optional<StoredJob>> read_stored_job(db::Database& db, const std::string& id) {
  auto row = QV_TRY(gen::get_task(db, id));
  if (!row) return std::nullopt;
  auto job = gen::parse_generation_job(*row);
  return StoredJob{std::move(*row), std::move(job)};
}

// Re-attach work outlives the call that started it; its failures end in the job's row.
constexpr TaskFailureLog kReattachFailure{"generation_worker", "re-attach task failed",
                                          "re-attach task failed"};

asio::awaitable<void> run_cloud_job(std::shared_ptr<gen::RecoveryPeers> peers, GenJob job,
                                    std::string cloud_job_id) {
  co_await peers->run_cloud_job(std::move(job), std::move(cloud_job_id));
}

asio::awaitable<void> resume_jimeng_job(std::shared_ptr<gen::RecoveryPeers> peers, GenJob job,
                                        std::string submit_id) {
  co_await peers->resume_jimeng_job(std::move(job), std::move(submit_id));
}

// A job whose prompt card sits on a project canvas.
bool on_canvas(const GenJob& job) {
  return job.project_id && job.thread_id && job.turn_key && !job.internal_agent;
}

// Marks the row cancelled and puts the job's card into "cancelled"; both best effort. The job
// as stored, when there is one.
Result<std::optional<GenJob>> settle_cancelled(db::Database& db, const std::string& id) {
  (void)gen::mark_task_cancelled(db, id);
  auto stored = QV_TRY(read_stored_job(db, id));
  if (!stored || !stored->job) return std::nullopt;
  const GenJob& job = *stored->job;
  if (on_canvas(job)) {
    (void)core::canvas::set_generation_prompt_status(
        db, *job.project_id, *job.thread_id, job.id, *job.turn_key,
        std::string(gen::status_text(gen::JobStatus::kCancelled)), job.submit_id);
  }
  return std::move(stored->job);
}

// The job of an orphaned Dreamina image task, named after its submit id.
GenJob orphan_job(const OrphanRetrieval& a, const Clock& clock) {
  const std::int64_t now = clock.unix_seconds();
  GenJob job;
  job.id = "orphan-" + a.submit_id;
  job.media = "image";
  job.provider = providers::dreamina::kDreaminaProviderId;
  job.set_status(gen::JobStatus::kQuerying);
  job.prompt = a.prompt;
  job.submit_id = a.submit_id;
  job.created_at = now;
  job.started_at = now;
  return job;
}

// Checks a stored video job against the retrieval and re-arms it; the changed job on success.
Result<GenJob> rearm_video_job(db::Database& db, const core::ProviderTable& providers,
                               const OrphanRetrieval& a) {
  auto stored = QV_TRY(read_stored_job(db, *a.job_id));
  if (!stored) return fail(AppError::other(kVideoMissing));
  if (!stored->job) return fail(AppError::other(kVideoUnreadable));
  GenJob job = std::move(*stored->job);
  if (job.media != "video" || job.provider != providers::dreamina::kDreaminaProviderId ||
      job.submit_id != a.submit_id) {
    return fail(AppError::other(kVideoMismatch));
  }
  const auto row_status = stored->row.known_status();
  if (row_status != gen::RowStatus::kCancelled && row_status != gen::RowStatus::kFailed) {
    return fail(AppError::other(kVideoBusy));
  }
  job.set_status(gen::JobStatus::kQuerying);
  job.error.reset();
  if (!QV_TRY(gen::rearm_generation_task_by_submit_id(db, providers, job))) {
    return fail(AppError::other(kVideoAlreadyRearmed));
  }
  return job;
}

}  // namespace

asio::awaitable<Result<std::string>> GenerationService::submit(CreateImageArgs args) {
  gen::GenerationTurnDeps turn{*deps_.context, deps_.running_jobs.get(), deps_.cli_lock,
                               deps_.reference_checks.get(),
                               [this](const std::optional<std::string>& provider) {
                                 return engine_factory(deps_, provider);
                               }};
  co_return co_await gen::run_generation_turn(std::move(turn), std::move(args));
}

asio::awaitable<Result<void>> GenerationService::cancel(std::string job_id) {
  auto db = deps_.db;
  // Whoever removes the entry acts: the latest run registered under the id, or nobody when the
  // job already ended on its own.
  auto handle = deps_.running_jobs->unregister_running_job(job_id);
  if (!handle) co_return Result<void>{};
  handle->fire();
  auto settled = co_await run_blocking([&] { return settle_cancelled(*db, job_id); });
  if (!settled) co_return fail(std::move(settled).error());
  const auto& job = *settled;
  if (job && on_canvas(*job)) {
    deps_.context->host->emit_event(
        core::events::kCreativeChanged,
        gen::creative_changed_payload(*job, gen::status_text(gen::JobStatus::kCancelled)));
  }
  co_return Result<void>{};
}

Result<void> GenerationService::dismiss(const std::string& job_id) {
  return gen::delete_finished_task(*deps_.db, job_id);
}

Result<std::string> GenerationService::list_active_json() {
  auto rows = QV_TRY(gen::list_active_tasks(*deps_.db));
  return gen::gen_job_list_json(gen::collect_active_generation_jobs(rows));
}

asio::awaitable<Result<void>> GenerationService::recover_cloud_video(std::string job_id) {
  auto db = deps_.db;
  auto providers = deps_.context->providers;
  auto peers = deps_.recovery_peers;
  auto stored_result = co_await run_blocking([&] { return read_stored_job(*db, job_id); });
  auto stored = QV_CO_TRY(std::move(stored_result));
  if (!stored || !stored->job) co_return fail(AppError::other(kCloudVideoMissing));
  GenJob job = std::move(*stored->job);
  auto rearmed = co_await run_blocking(
      [&] { return gen::rearm_generation_task_by_turn_key(*db, *providers, job); });
  if (!QV_CO_TRY(std::move(rearmed))) co_return Result<void>{};
  std::optional<std::string> remote = job.submit_id;
  if (!remote) {
    // The lookup's own error is dropped: either way nothing is known and nothing is submitted.
    auto found = co_await peers->find_cloud_job_by_key(job.id, *job.turn_key);
    if (found) remote = std::move(*found);
  }
  if (!remote) {
    auto done = co_await run_blocking(
        [&] { return gen::mark_task_failed(*db, job.id, kCloudVideoUnconfirmed); });
    QV_CO_TRY(std::move(done));
    co_return fail(AppError::cloud(kCloudVideoUnconfirmed));
  }
  job.submit_id = *remote;
  job.set_status(gen::JobStatus::kQuerying);
  auto done = co_await run_blocking([&] { return gen::upsert_generation_job(*db, job); });
  QV_CO_TRY(std::move(done));
  deps_.context->runtime->spawn(run_cloud_job(std::move(peers), std::move(job), std::move(*remote)),
                                kReattachFailure);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> GenerationService::retrieve_orphan(OrphanRetrieval a) {
  QV_CO_TRY(gen::check_submit_id(a.submit_id));
  auto db = deps_.db;
  auto providers = deps_.context->providers;
  auto peers = deps_.recovery_peers;
  GenJob job;
  if (a.job_id) {
    auto job_result = co_await run_blocking([&] { return rearm_video_job(*db, *providers, a); });
    job = QV_CO_TRY(std::move(job_result));
  } else {
    // Claimed before the resumption starts, so a second retrieval of the same task cannot start
    // a second resumption and ingest the pictures twice.
    job = orphan_job(a, db->clock());
    auto claimed =
        co_await run_blocking([&] { return gen::claim_orphan_generation_job(*db, job); });
    if (!QV_CO_TRY(std::move(claimed))) co_return fail(AppError::other(kOrphanBusy));
  }
  deps_.context->runtime->spawn(resume_jimeng_job(std::move(peers), std::move(job), a.submit_id),
                                kReattachFailure);
  co_return Result<void>{};
}

}  // namespace qv::generation
