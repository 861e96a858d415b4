// One generation job from its set-up to its end, once its request has been validated and its
// references and prompts are ready: the job row, the canvas turn, the "started" chunk, the
// provider run under cancellation with progress forwarded, the recording of the outputs and the
// settlement of row, canvas and events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/generation/gen_job.h"
#include "core/generation/generation_context.h"
#include "core/generation/generation_provider.h"
#include "core/generation/provider_request.h"
#include "core/generation/running_jobs.h"
#include "support/app_error.h"
#include "support/async_semaphore.h"

namespace qv::core::generation {

// A request that passed validation and preflight: the job's record, which is what is stored,
// drawn, listed and announced, and what only the run itself needs.
struct GenerationJobInput {
  // `provider`, `status`, `applied_prompt` (the provider prompt) and the times are set when the
  // job begins.
  GenJob job;
  ProviderRequest request;
  std::optional<VideoOptions> video_options;
  std::optional<std::string> prompt_raw;
  std::optional<std::vector<std::string>> dimension_sources;
  // The Codex thread the turn resumes, when the Codex continuation chose one.
  std::optional<std::string> codex_thread;
  // The session handed to the provider: the thread to resume, else the request's session.
  std::optional<std::string> provider_session;
  std::optional<std::string> anchor_session_id;
  std::optional<std::string> retry_anchor_node_id;
  // The diagnostics attempt the phases are written to.
  std::string diagnostic_id;
};

// Makes the engine of a job; called once, after the job's "task_setup" phase.
using ProviderFactory = std::function<Result<std::unique_ptr<GenerationProvider>>()>;

struct GenerationJobDeps {
  GenerationContext ctx;
  RunningJobRegistry* registry = nullptr;
  // The program's one CLI permit: runs of an engine that needs it hold it for their whole length.
  std::shared_ptr<AsyncSemaphore> cli_lock;
  ProviderFactory make_provider;
};

// Runs the job to its end and yields its id, or the error it ended with. A job that completes
// closes its diagnostics attempt as done with its last step. Errors before the row
// exists leave nothing behind; a canvas projection failure leaves a failed row. A run ended by
// its cancel fails with `AppError::cancelled()`; one pushed aside by a later registration of the
// same job id fails the same way and settles nothing: the later run owns the row and the canvas.
boost::asio::awaitable<Result<std::string>> run_generation_job(GenerationJobDeps deps,
                                                               GenerationJobInput job);

// One run of `provider` that is no job: no row, canvas turn, diagnostics attempt or cancel entry,
// and its progress is dropped. For callers that keep what it makes themselves (an agent run's
// local task, a terminal agent's tool). Takes no CLI permit; the provider lives until the run
// ends.
boost::asio::awaitable<Result<GenerationOutput>> run_unrecorded_generation(
    std::unique_ptr<GenerationProvider> provider, ProviderRequest request);

}  // namespace qv::core::generation
