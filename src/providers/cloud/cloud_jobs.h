// The cloud generation functions that job recovery and result recording call, behind an
// interface so that recovery tests can record what they are asked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "core/generation/running_jobs.h"
#include "providers/cloud/generate_protocol.h"
#include "support/app_error.h"

namespace qv::providers::cloud {

class CloudJobs {
 public:
  virtual ~CloudJobs() = default;

  // Asks "generate-proxy" (action "get_by_key") for the video job kept under the key
  // "video-" + job id + "-" + turn key: the cloud's job id, nothing when the cloud knows no such
  // job, or an error ("查询原视频任务失败..."). Never creates a job.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string job_id, std::string turn_key) = 0;

  // Runs a cloud job to its end. With the cloud's job id it re-attaches without submitting
  // again: polls, downloads, records the outputs and finishes the job's row, with its chunks
  // and events. Its failures end in the row and chunks.
  virtual boost::asio::awaitable<void> run_cloud_job(core::generation::GenJob job,
                                                     std::optional<std::string> cloud_job_id) = 0;

  // Posts "artifact_received" for the cloud job; the outcome is not looked at. Nothing is sent
  // without a cloud configuration.
  virtual boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string cloud_job_id) = 0;
};

// The functions over "generate-proxy" with the program's running-job registry. The generation
// context refers to these functions (for acknowledgements), so setup attaches it afterwards,
// before any job runs. A run without the cloud's job id is left as it is (logged): a video job
// is looked up by its key before it gets here.
class GenerateProxyJobs final : public CloudJobs {
 public:
  GenerateProxyJobs(GenerateProxyClient client,
                    std::shared_ptr<core::generation::RunningJobRegistry> running)
      : client_(std::move(client)), running_(std::move(running)) {}
  void attach(core::generation::GenerationContext ctx) { ctx_ = std::move(ctx); }

  boost::asio::awaitable<Result<std::optional<std::string>>> find_cloud_job_by_key(
      std::string job_id, std::string turn_key) override;
  boost::asio::awaitable<void> run_cloud_job(core::generation::GenJob job,
                                             std::optional<std::string> cloud_job_id) override;
  boost::asio::awaitable<void> acknowledge_cloud_artifact(std::string cloud_job_id) override;

 private:
  GenerateProxyClient client_;
  std::shared_ptr<core::generation::RunningJobRegistry> running_;
  core::generation::GenerationContext ctx_;
};

}  // namespace qv::providers::cloud
