#include "core/generation/generation_turn.h"

#include "core/generation/diagnostics.h"
#include "core/generation/preflight.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::core::generation {

namespace asio = boost::asio;

namespace {

// The job's record, made once from the checked request; from here on the record is what is
// stored, drawn, listed and announced.
GenerationJobInput job_of(ValidatedRequest&& v, PreparedGeneration&& prepared,
                          const std::string& attempt_id) {
  CreateImageArgs& a = v.args;
  GenerationJobInput in;
  GenJob& j = in.job;
  static_cast<TurnPlacement&>(j) = std::move(static_cast<TurnPlacement&>(a));
  // What validation and preflight settled replaces what was asked; the old thread name is not
  // carried into new jobs.
  j.project_id = j.project_id.value_or("");
  j.thread_id = j.thread_id.value_or("");
  j.turn_key = std::move(v.turn_key);
  j.ratio = std::move(prepared.ratio);
  j.creative_session_id.reset();
  j.internal_agent = a.internal_agent.value_or(false);
  j.id = std::move(a.job_id);
  j.media = std::move(v.media);
  j.prompt = std::move(a.prompt);
  j.references = std::move(prepared.references);
  j.reference_node_ids = std::move(prepared.reference_node_ids);
  j.visual_profile = std::move(v.capsule);
  in.request = std::move(prepared.provider_request);
  in.video_options = std::move(a.video_options);
  in.prompt_raw = std::move(a.prompt_raw);
  in.dimension_sources = std::move(a.dimension_sources);
  in.codex_thread = std::move(prepared.codex_thread);
  in.provider_session = std::move(prepared.provider_session);
  in.anchor_session_id = std::move(a.anchor_session_id);
  in.retry_anchor_node_id = std::move(a.retry_anchor_node_id);
  in.diagnostic_id = attempt_id;
  return in;
}

// The request as validation found it and what the library's side of the preflight made of it.
struct PreparedJob {
  ValidatedRequest request;
  PreparedGeneration prepared;
};
Result<PreparedJob> prepare_job(db::Database& db, const ProviderTable& providers,
                                const std::string& attempt_id, CreateImageArgs args) {
  auto validated = QV_TRY(validate_generation_request(db, providers, attempt_id, std::move(args)));
  auto prepared = QV_TRY(prepare_references(db, providers, attempt_id, validated));
  return PreparedJob{std::move(validated), std::move(prepared)};
}

// The attempt the turn is receipted under and its prepared job, or why the turn ends before the
// job begins: one trip to the blocking pool.
struct OpenedJob {
  std::string attempt_id;
  Result<PreparedJob> job;
};
Result<OpenedJob> open_job(db::Database& db, const ProviderTable& providers, CreateImageArgs args) {
  auto attempt = QV_TRY(open_generation_attempt(db, args));
  auto job = prepare_job(db, providers, attempt, std::move(args));
  return OpenedJob{std::move(attempt), std::move(job)};
}

asio::awaitable<Result<std::string>> check_and_run(const GenerationTurnDeps& deps,
                                                   OpenedJob& opened) {
  if (!opened.job) co_return fail(std::move(opened.job).error());
  PreparedJob& prepared = *opened.job;
  auto checked =
      co_await check_references(prepared.request, prepared.prepared, *deps.reference_checks);
  if (!checked) co_return fail(std::move(checked).error());
  GenerationJobDeps job{deps.ctx, deps.registry, deps.cli_lock,
                        deps.engine_for(prepared.request.args.provider)};
  GenerationJobInput input =
      job_of(std::move(prepared.request), std::move(prepared.prepared), opened.attempt_id);
  co_return co_await run_generation_job(std::move(job), std::move(input));
}

}  // namespace

asio::awaitable<Result<std::string>> run_generation_turn(GenerationTurnDeps deps,
                                                         CreateImageArgs args) {
  auto db = deps.ctx.db;
  auto providers = deps.ctx.providers;
  const std::string job_id = args.job_id;
  auto opening = co_await run_blocking([&] { return open_job(*db, *providers, std::move(args)); });
  if (!opening) co_return fail(std::move(opening).error());
  auto outcome = co_await check_and_run(deps, *opening);
  // A completed job closed its attempt with its last step.
  if (outcome) co_return outcome;
  std::optional<std::string> error = format_app_error(outcome.error());
  auto closed = co_await on_blocking_pool(deps.ctx, [&] {
    return finish_generation_diagnostic_row(*db, opening->attempt_id, job_id, error);
  });
  if (!closed) {
    log::logger("")->error("生成诊断收尾写入失败: {}", format_app_error(closed.error()));
  }
  co_return outcome;
}

}  // namespace qv::core::generation
