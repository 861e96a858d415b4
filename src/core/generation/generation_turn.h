// One generation turn from the page's arguments to its end: the diagnostics attempt that receipts
// it, validation and preflight in one trip to the blocking pool, the engines' reference checks,
// then the job's run. A turn that fails closes its attempt with its error; a completed job
// closed it with its last step.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/generation/generation_context.h"
#include "core/generation/generation_job.h"
#include "core/generation/generation_request.h"
#include "core/generation/reference_checks.h"
#include "core/generation/running_jobs.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"

namespace qv::core::generation {

struct GenerationTurnDeps {
  GenerationContext ctx;
  RunningJobRegistry* registry = nullptr;
  std::shared_ptr<AsyncSemaphore> cli_lock;
  ReferenceChecks* reference_checks = nullptr;
  // The factory of the engine a request's provider id names; asked once the checks passed.
  std::function<ProviderFactory(const std::optional<std::string>& provider)> engine_for;
};

// Runs one turn to its end and yields the job id; the closing failure of the attempt is only
// logged.
boost::asio::awaitable<Result<std::string>> run_generation_turn(GenerationTurnDeps deps,
                                                                CreateImageArgs args);

}  // namespace qv::core::generation
