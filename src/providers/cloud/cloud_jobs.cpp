/*
 * Binds the free cloud functions to one client, running-job registry and generation context, so
 * callers pass only the job's own data. The member coroutines read this object's fields when they
 * run, so it must outlive the calls it has handed out.
 */
#include "providers/cloud/cloud_jobs.h"

#include "providers/cloud/cloud_job_runner.h"
#include "providers/cloud/job_lookup.h"
#include "providers/cloud/job_poll.h"
#include "support/log.h"

namespace qv::providers::cloud {

boost::asio::awaitable<Result<std::optional<std::string>>> GenerateProxyJobs::find_cloud_job_by_key(
    std::string job_id, std::string turn_key) {
  // The qualifier is needed: inside the class the bare name finds this member first and hides the
  // free function.
  co_return co_await cloud::find_cloud_job_by_key(client_, std::move(job_id), std::move(turn_key));
}

boost::asio::awaitable<void> GenerateProxyJobs::run_cloud_job(
    core::generation::GenJob job, std::optional<std::string> cloud_job_id) {
  if (!cloud_job_id) {
    log::logger("generation_worker")
        ->warn("cloud job {} has no cloud job id; left as it is", job.id);
    co_return;
  }
  co_await cloud::run_cloud_job(ctx_, client_, *running_, std::move(job), std::move(*cloud_job_id));
}

boost::asio::awaitable<void> GenerateProxyJobs::acknowledge_cloud_artifact(
    std::string cloud_job_id) {
  auto url = client_.access->cloud_function_url("generate-proxy");
  if (!url) co_return;
  co_await cloud::acknowledge_cloud_artifact(client_, std::move(*url), std::move(cloud_job_id));
}

}  // namespace qv::providers::cloud
