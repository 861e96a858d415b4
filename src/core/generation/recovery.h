// Start-up recovery of generation jobs. A job lives in the task that ran it; after a restart its
// row may still say "queued" or "running" and its canvas card may be half drawn. Once per start
// the recovery redraws the canvas of every project job, then re-attaches each unfinished job to
// its remote work (Dreamina by submit id, the cloud by its job id) or fails it with a message the
// user sees. A job is never submitted a second time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "core/generation/task_queue.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::generation {

// The providers' side of a recovery, wired at setup.
class RecoveryPeers {
 public:
  virtual ~RecoveryPeers() = default;
  // The cloud's id of the video job submitted under this job and turn, nothing when the cloud
  // knows none, or the lookup's error. Never creates a job.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string job_id, std::string turn_key) = 0;
  // Polls, downloads and records a cloud job to its end without submitting it again.
  virtual boost::asio::awaitable<void> run_cloud_job(GenJob job, std::string cloud_job_id) = 0;
  // Asks the Dreamina CLI for the result of the submitted task and finishes the job.
  virtual boost::asio::awaitable<void> resume_jimeng_job(GenJob job, std::string submit_id) = 0;
};

// Row texts and the chunk texts sent with them.
inline constexpr char kCodexInterrupted[] = "app 重启中断，codex 会话不可恢复";
inline constexpr char kCloudVideoUnverified[] = "原视频提交状态待核对，不会自动重新生成";
inline constexpr char kNoSubmitIdRow[] = "重启前未拿到 submit_id，无法续查";
inline constexpr char kNoSubmitIdChunk[] = "未拿到 submit_id，无法续查";

// Generation rows of project threads, oldest first (ties by id). Holds the lock for the query.
Result<std::vector<TaskRow>> list_recoverable_generation_tasks(db::Database& db);

// The assets recorded for each (job id, turn key) among `wanted`, in the order of their
// records' creation time (missing as 0), then record id; an asset recorded twice is listed at its
// first place. Reads every generation record in short slices (the lock is never held for long);
// records whose payload is not JSON are passed over.
using TurnKey = std::pair<std::string, std::string>;
Result<std::map<TurnKey, std::vector<std::string>>> turn_assets_map(
    db::Database& db, const std::vector<TurnKey>& wanted);

// Sends the "codex://chunk" of a failure: {"job_id","kind":"error","message"}.
void emit_error_chunk(const GenerationContext& ctx, const std::string& job_id,
                      const std::string& message);

// The start-up task: canvas repair of every project job first, then the unfinished jobs in row
// order. Spawns one task per re-attached job and waits only for the cloud lookups.
boost::asio::awaitable<void> recover_generation_jobs(GenerationContext ctx,
                                                     std::shared_ptr<RecoveryPeers> peers);

}  // namespace qv::core::generation
