// Taking up again a cloud generation job whose remote job is known: it follows the job by its
// remote id (never submitting), records the result in the library and on the canvas, and keeps
// the pages informed with "codex://chunk". One runner per job; the running-job registry stops
// it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "core/generation/running_jobs.h"
#include "providers/cloud/generate_protocol.h"

namespace qv::providers::cloud {

inline constexpr char kCloudRunnerCancelledMessage[] = "已停止等待，可按原任务取回视频";
inline constexpr char kCloudNotConfigured[] = "当前构建未配置 Quorvelle Cloud";

// Runs the job to its end and reports every outcome through the job's row and the events; never
// fails. A cancel (the entry removed and its handle fired) settles the row as cancelled; a newer
// runner of the same job (the entry replaced) ends this one without writing anything.
boost::asio::awaitable<void> run_cloud_job(core::generation::GenerationContext ctx,
                                           GenerateProxyClient client,
                                           core::generation::RunningJobRegistry& registry,
                                           core::generation::GenJob job, std::string submit_id);

}  // namespace qv::providers::cloud
