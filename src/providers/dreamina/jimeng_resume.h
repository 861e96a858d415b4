// Attaching again to a Dreamina task that keeps running at the vendor: after a restart or when
// the user retrieves an orphaned task, the result is asked for by the task's submit id, recorded
// as assets and the job finished, with the pages kept informed through "codex://chunk".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "core/generation/running_jobs.h"
#include "providers/dreamina/dreamina_queries.h"
#include "support/async_semaphore.h"

namespace qv::providers::dreamina {

// What a resume needs beside the job: the CLI's queries, the running-job registry (video jobs
// register there to be cancellable) and the CLI's one permit.
struct JimengResumeDeps {
  std::shared_ptr<DreaminaQueries> queries;
  core::generation::RunningJobRegistry* registry = nullptr;
  std::shared_ptr<AsyncSemaphore> cli_lock;
};

inline constexpr char kResumeCancelledMessage[] =
    "已停止本地查询；即梦远端任务可能仍在运行，可取回视频";

// Resumes the job: a video job is registered in the running-job registry for the time of its
// query, so that a cancel (or a newer resume of the same job) can stop it; an image job is not
// cancellable. Returns when the job is finished, failed, cancelled, left pending or superseded;
// never fails.
boost::asio::awaitable<void> resume_jimeng_job(core::generation::GenerationContext ctx,
                                               JimengResumeDeps deps, core::generation::GenJob job,
                                               std::string submit_id);

// The poll itself. With `cancel`, the query races the signal: a fired handle settles the job as
// cancelled; a released one (a newer resume took over) ends the poll without writing anything.
boost::asio::awaitable<void> recover_jimeng_job(const core::generation::GenerationContext& ctx,
                                                const JimengResumeDeps& deps,
                                                core::generation::GenJob job,
                                                core::generation::CancelSignal* cancel,
                                                std::string submit_id);

}  // namespace qv::providers::dreamina
