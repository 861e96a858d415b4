#include "codex/quorvelle_cloud/cloud_jobs.h"

#include "support/log.h"

namespace qv::codex::quorvelle_cloud {

namespace {

class UnavailableCloudJobs final : public CloudJobs {
 public:
  boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string, std::string) override {
    co_return fail(AppError::cloud(kCloudJobsUnavailable));
  }
  boost::asio::awaitable<void> run_cloud_job(core::generation::GenJob job,
                                             std::optional<std::string>) override {
    log::logger("generation_worker")
        ->warn("cloud generation is not available in this build; job {} left as it is", job.id);
    co_return;
  }
  boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string) override { co_return; }
};

}  // namespace

std::shared_ptr<CloudJobs> unavailable_cloud_jobs() {
  return std::make_shared<UnavailableCloudJobs>();
}

}  // namespace qv::codex::quorvelle_cloud
