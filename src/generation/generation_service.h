// The generation service: the one owner of a generation job from the page's request to its end.
// It submits turns (attempt, validation, preflight, run, closing of the attempt), cancels and
// dismisses jobs, lists the active ones, and re-attaches to remote work that is already submitted
// (a cloud video, a Dreamina task) without ever submitting it again. Engines are reached only
// through the provider contract; what an engine needs (the CLI permit, a session to keep) it
// declares itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/generation/generation_context.h"
#include "core/generation/generation_request.h"
#include "core/generation/recovery.h"
#include "core/generation/reference_checks.h"
#include "core/generation/running_jobs.h"
#include "db/database.h"
#include "generation/engines.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"

namespace qv::net {
class CloudAccess;
}

namespace qv::generation {

struct GenerationServiceDeps {
  // The library the job commands read and change.
  db::SharedDatabase db;
  // Where submitted jobs run and what they tell the pages through.
  std::shared_ptr<core::generation::GenerationContext> context;
  // The providers' re-attach side, shared with the start-up recovery.
  std::shared_ptr<core::generation::RecoveryPeers> recovery_peers;
  std::shared_ptr<GenerationEngines> engines;
  std::shared_ptr<core::generation::ReferenceChecks> reference_checks;
  // The cloud account; cloud engines are made with it.
  std::shared_ptr<net::CloudAccess> cloud;
  // The Dreamina model version of the settings as they are at the moment of the call.
  std::function<std::optional<std::string>()> dreamina_model_version;
  // The program's cancel handles and its one CLI permit, shared with resumed jobs.
  std::shared_ptr<core::generation::RunningJobRegistry> running_jobs;
  std::shared_ptr<AsyncSemaphore> cli_lock;
};

// A retrieval of an orphaned Dreamina task: an image task by its submit id, or (with `job_id`)
// a stored video job that ended before its result arrived.
struct OrphanRetrieval {
  std::string submit_id;
  std::string prompt;
  std::optional<std::string> job_id;
};

// Safe to share; every call may run beside the others. Blocking work goes to the blocking pool.
class GenerationService {
 public:
  explicit GenerationService(GenerationServiceDeps deps) : deps_(std::move(deps)) {}

  // Runs one turn to its end and yields the job id. The diagnostics attempt (the page's, or one
  // opened here) is closed with the outcome (a completed job closes it with its last step); its
  // closing failure is only logged.
  boost::asio::awaitable<Result<std::string>> submit(core::generation::CreateImageArgs args);

  // Stops the job's latest run, if one is registered; marks the row and its card cancelled and
  // tells the canvas. No run is no failure.
  boost::asio::awaitable<Result<void>> cancel(std::string job_id);

  // Deletes the row of a job that has ended.
  Result<void> dismiss(const std::string& job_id);

  // The text of the list reply: the active jobs, oldest first. Blocking.
  Result<std::string> list_active_json();

  // Re-attaches a cloud video job to its cloud job, found by its turn when it has no submit id;
  // fails it when none can be confirmed. Never submits it again.
  boost::asio::awaitable<Result<void>> recover_cloud_video(std::string job_id);

  // Claims the orphan (or re-arms the stored video job) and resumes it in the background.
  boost::asio::awaitable<Result<void>> retrieve_orphan(OrphanRetrieval request);

 private:
  GenerationServiceDeps deps_;
};

}  // namespace qv::generation
