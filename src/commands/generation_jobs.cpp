// The generation panel's hold on jobs after they started: the active list, cancel, dismiss, and
// re-attaching to remote work that is already submitted (a cloud video, a Dreamina task) without
// ever submitting it again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/library_common.h"
#include "commands/register.h"
#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "core/generation/recovery.h"
#include "core/generation/running_jobs.h"
#include "core/generation/submit_id.h"
#include "core/generation/task_store.h"
#include "lib/command_rows.h"
#include "support/log.h"
#include "support/time.h"

namespace qv::commands {

using lib::CallContext;
using namespace library_detail;
namespace gen = core::generation;

namespace {

inline constexpr char kCloudVideoMissing[] = "原视频任务不存在";
inline constexpr char kCloudVideoUnconfirmed[] = "原视频任务状态尚无法确认；不会重新生成";
inline constexpr char kOrphanBusy[] = "该任务正在查询或已经入库，无需重复取回";
inline constexpr char kVideoMissing[] = "未找到待取回视频任务";
inline constexpr char kVideoUnreadable[] = "任务数据无效";
inline constexpr char kVideoMismatch[] = "待取回任务与原视频提交不匹配";
inline constexpr char kVideoBusy[] = "该视频正在查询或已经入库，无需重复取回";
inline constexpr char kVideoAlreadyRearmed[] = "该视频已经开始取回，无需重复操作";

struct JobArgs {
  std::string job_id;
  static constexpr auto json_record =
      json::record({.name = "JobArgs"}, json::field("jobId", &JobArgs::job_id));
};

struct RetrieveOrphanArgs {
  std::string submit_id;
  std::string prompt;
  std::optional<std::string> job_id;
  static constexpr auto json_record = json::record(
      {.name = "RetrieveOrphanArgs"}, json::field("submitId", &RetrieveOrphanArgs::submit_id),
      json::field("prompt", &RetrieveOrphanArgs::prompt),
      json::field("jobId", &RetrieveOrphanArgs::job_id));
};

// What the job commands take: the library and the providers' re-attach side.
struct JobCommands {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<gen::RecoveryPeers> recovery_peers;
  std::shared_ptr<gen::RunningJobRegistry> running_jobs;

  static JobCommands from(const CommandDeps& d) { return {d.db, d.recovery_peers, d.running_jobs}; }
};

// The row and its job; nothing when there is no row, no generation job or no readable payload.
struct StoredJob {
  gen::TaskRow row;
  std::optional<gen::GenJob> job;
};
Result<std::optional<StoredJob>> read_stored_job(db::Database& db, const std::string& id) {
  auto row = QV_TRY(gen::get_task(db, id));
  if (!row) return std::nullopt;
  auto job = gen::parse_generation_job(*row);
  return StoredJob{std::move(*row), std::move(job)};
}

// Re-attach work outlives the call that started it; its failures end in the job's row.
void spawn_detached(boost::asio::any_io_executor ex, boost::asio::awaitable<void> work) {
  boost::asio::co_spawn(ex, std::move(work), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::logger("generation_worker")->error("re-attach task failed: {}", x.what());
    } catch (...) {
      log::logger("generation_worker")->error("re-attach task failed");
    }
  });
}

boost::asio::awaitable<void> run_cloud_job(std::shared_ptr<gen::RecoveryPeers> peers,
                                           gen::GenJob job, std::string cloud_job_id) {
  co_await peers->run_cloud_job(std::move(job), std::move(cloud_job_id));
}

boost::asio::awaitable<void> resume_jimeng_job(std::shared_ptr<gen::RecoveryPeers> peers,
                                               gen::GenJob job, std::string submit_id) {
  co_await peers->resume_jimeng_job(std::move(job), std::move(submit_id));
}

lib::Task<lib::RawReply<std::vector<gen::GenJobListEntry>>> list_gen_jobs(JobCommands deps,
                                                                          CallContext ctx,
                                                                          lib::NoArgs) {
  auto db = deps.db;
  // Named first: GCC 12 destroys a temporary that shares a full expression with co_await twice.
  auto text_result = co_await ctx.blocking([&]() -> Result<std::string> {
    auto rows = QV_TRY(gen::list_active_tasks(*db));
    return gen::gen_job_list_json(gen::collect_active_generation_jobs(rows));
  });
  auto text = QV_CO_TRY(std::move(text_result));
  co_return lib::RawReply<std::vector<gen::GenJobListEntry>>{json::raw_json(text)};
}

// A job whose prompt card sits on a project canvas.
bool on_canvas(const gen::GenJob& job) {
  return job.project_id && job.thread_id && job.turn_key && !job.internal_agent;
}

// Marks the row cancelled and puts the job's card into "cancelled"; both best effort. The job
// as stored, when there is one.
Result<std::optional<gen::GenJob>> settle_cancelled(db::Database& db, const std::string& id) {
  (void)gen::mark_task_cancelled(db, id);
  auto stored = QV_TRY(read_stored_job(db, id));
  if (!stored || !stored->job) return std::nullopt;
  const gen::GenJob& job = *stored->job;
  if (on_canvas(job)) {
    (void)core::canvas::set_generation_prompt_status(db, *job.project_id, *job.thread_id, job.id,
                                                     *job.turn_key, "cancelled", job.submit_id);
  }
  return std::move(stored->job);
}

lib::Task<std::nullptr_t> cancel_codex_create(JobCommands deps, CallContext ctx, JobArgs a) {
  auto db = deps.db;
  // Whoever removes the entry acts: the latest run registered under the id, or nobody when the
  // job already ended on its own.
  auto handle = deps.running_jobs->unregister_running_job(a.job_id);
  if (!handle) co_return nullptr;
  handle->fire();
  auto job_result = co_await ctx.blocking([&] { return settle_cancelled(*db, a.job_id); });
  auto job = QV_CO_TRY(std::move(job_result));
  if (job && on_canvas(*job)) {
    ctx.app().emit_event(core::events::kCreativeChanged,
                         nlohmann::json{{"jobId", job->id},
                                        {"projectId", *job->project_id},
                                        {"status", "cancelled"},
                                        {"threadId", *job->thread_id},
                                        {"turnKey", *job->turn_key}});
  }
  co_return nullptr;
}

lib::Task<std::nullptr_t> dismiss_gen_job(JobCommands deps, CallContext ctx, JobArgs a) {
  auto db = deps.db;
  auto done = co_await ctx.blocking([&] { return gen::delete_finished_task(*db, a.job_id); });
  QV_CO_TRY(std::move(done));
  co_return nullptr;
}

lib::Task<std::nullptr_t> recover_cloud_video(JobCommands deps, CallContext ctx, JobArgs a) {
  auto db = deps.db;
  auto peers = deps.recovery_peers;
  auto stored_result = co_await ctx.blocking([&] { return read_stored_job(*db, a.job_id); });
  auto stored = QV_CO_TRY(std::move(stored_result));
  if (!stored || !stored->job) co_return fail(AppError::other(kCloudVideoMissing));
  gen::GenJob job = std::move(*stored->job);
  auto rearmed =
      co_await ctx.blocking([&] { return gen::rearm_generation_task_by_turn_key(*db, job); });
  if (!QV_CO_TRY(std::move(rearmed))) co_return nullptr;
  std::optional<std::string> remote = job.submit_id;
  if (!remote) {
    // The lookup's own error is dropped: either way nothing is known and nothing is submitted.
    auto found = co_await peers->find_cloud_job_by_key(job.id, *job.turn_key);
    if (found) remote = std::move(*found);
  }
  if (!remote) {
    auto done = co_await ctx.blocking(
        [&] { return gen::mark_task_failed(*db, job.id, kCloudVideoUnconfirmed); });
    QV_CO_TRY(std::move(done));
    co_return fail(AppError::cloud(kCloudVideoUnconfirmed));
  }
  job.submit_id = *remote;
  job.status = "querying";
  auto done = co_await ctx.blocking([&] { return gen::upsert_generation_job(*db, job); });
  QV_CO_TRY(std::move(done));
  spawn_detached(co_await boost::asio::this_coro::executor,
                 run_cloud_job(std::move(peers), std::move(job), std::move(*remote)));
  co_return nullptr;
}

// The job of an orphaned Dreamina image task, named after its submit id.
gen::GenJob orphan_job(const RetrieveOrphanArgs& a) {
  const std::int64_t now = timeutil::unix_now_seconds();
  gen::GenJob job;
  job.id = "orphan-" + a.submit_id;
  job.media = "image";
  job.provider = "jimeng";
  job.status = "querying";
  job.prompt = a.prompt;
  job.submit_id = a.submit_id;
  job.created_at = now;
  job.started_at = now;
  return job;
}

// Checks a stored video job against the retrieval and re-arms it; the changed job on success.
Result<gen::GenJob> rearm_video_job(db::Database& db, const RetrieveOrphanArgs& a) {
  auto stored = QV_TRY(read_stored_job(db, *a.job_id));
  if (!stored) return fail(AppError::other(kVideoMissing));
  if (!stored->job) return fail(AppError::other(kVideoUnreadable));
  gen::GenJob job = std::move(*stored->job);
  if (job.media != "video" || job.provider != "jimeng" || job.submit_id != a.submit_id) {
    return fail(AppError::other(kVideoMismatch));
  }
  if (stored->row.status != "cancelled" && stored->row.status != "failed") {
    return fail(AppError::other(kVideoBusy));
  }
  job.status = "querying";
  job.error.reset();
  if (!QV_TRY(gen::rearm_generation_task_by_submit_id(db, job))) {
    return fail(AppError::other(kVideoAlreadyRearmed));
  }
  return job;
}

lib::Task<std::nullptr_t> jimeng_retrieve_orphan(JobCommands deps, CallContext ctx,
                                                 RetrieveOrphanArgs a) {
  QV_CO_TRY(gen::check_submit_id(a.submit_id));
  auto db = deps.db;
  auto peers = deps.recovery_peers;
  gen::GenJob job;
  if (a.job_id) {
    auto job_result = co_await ctx.blocking([&] { return rearm_video_job(*db, a); });
    job = QV_CO_TRY(std::move(job_result));
  } else {
    // Claimed before the resumption starts, so a second retrieval of the same task cannot start
    // a second resumption and ingest the pictures twice.
    job = orphan_job(a);
    auto claimed =
        co_await ctx.blocking([&] { return gen::claim_orphan_generation_job(*db, job); });
    if (!QV_CO_TRY(std::move(claimed))) co_return fail(AppError::other(kOrphanBusy));
  }
  spawn_detached(co_await boost::asio::this_coro::executor,
                 resume_jimeng_job(std::move(peers), std::move(job), a.submit_id));
  co_return nullptr;
}

}  // namespace

Result<void> register_generation_job_commands(lib::Dispatcher& dispatcher, const DepsRef& deps) {
  FamilyRows<JobCommands> d(dispatcher, deps);
  QV_TRY(d.add("list_gen_jobs", list_gen_jobs));
  QV_TRY(d.add("cancel_codex_create", cancel_codex_create));
  QV_TRY(d.add("dismiss_gen_job", dismiss_gen_job));
  QV_TRY(d.add("recover_cloud_video", recover_cloud_video));
  QV_TRY(d.add("jimeng_retrieve_orphan", jimeng_retrieve_orphan));
  return {};
}

}  // namespace qv::commands
