#include "core/generation/generation_job.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "core/assets/reference_counts.h"
#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "core/generation/diagnostics.h"
#include "core/generation/forwarder.h"
#include "core/generation/generation_results.h"
#include "core/generation/job_steps.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/runtime.h"

namespace qv::core::generation {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

auto gen_log() { return log::logger("codex::generation"); }

// The record as the job begins: its engine, its state and its times.
void begin_record(GenerationJobInput& p, std::string_view provider_id, const Clock& clock) {
  GenJob& j = p.job;
  j.provider = std::string(provider_id);
  j.set_status(JobStatus::kRunning);
  j.applied_prompt = p.request.prompt;
  if (p.video_options) j.video_options = video_options_to_json(*p.video_options);
  j.turns = json::array();
  j.created_at = clock.unix_seconds();
  j.started_at = j.created_at;
}

// The canvas turn of the job: the record's view, with what only this run knows.
canvas::GenerationProjectionRequest projection(const GenerationJobInput& p) {
  auto r = projection_of(p.job);
  r.provider_session_id = p.codex_thread;
  r.anchor_node_id = p.retry_anchor_node_id;
  return r;
}

// The "started" chunk, read from the record.
json started_chunk(const GenJob& j) {
  json capsule = j.visual_profile ? visual_profile::write_visual_profile_capsule(*j.visual_profile)
                                  : json(nullptr);
  return {{"applied_prompt", text_or_null(j.applied_prompt)},
          {"job_id", j.id},
          {"kind", "started"},
          {"media", j.media},
          {"ratio", text_or_null(j.ratio)},
          {"reference_node_ids", texts_or_null(j.reference_node_ids)},
          {"references", j.references},
          {"video_options", j.video_options.value_or(json(nullptr))},
          {"visual_profile", std::move(capsule)}};
}

// What the outputs are recorded with: the record, the run's own texts and what the engine gave.
GeneratedAssetsRequest outputs_request(const GenerationJobInput& p, GenerationOutput& out,
                                       const std::optional<std::string>& session,
                                       bool keeps_session) {
  return {.job = p.job,
          .files = std::move(out.files),
          .temp_dir = std::move(out.temp_dir),
          .provider = std::nullopt,
          .session_id = session,
          .submit_id = out.submit_id,
          .codex_thread = keeps_session ? out.session_id : std::nullopt,
          .prompt_raw = p.prompt_raw,
          .dimension_sources = p.dimension_sources};
}

// What the provider race ended with.
struct RaceOutcome {
  // A cancelled error only when the job's own cancel ended the run (whatever the engine's own
  // errors read like).
  Result<GenerationOutput> output = fail(AppError::cancelled());
  // Another run of the same job id took over: this one must not settle anything.
  bool superseded = false;
};

asio::awaitable<Result<GenerationOutput>> provider_run(const GenerationJobDeps& deps,
                                                       GenerationProvider& provider,
                                                       const GenerationJobInput& p,
                                                       const ProgressSender& progress) {
  AsyncSemaphore::Permit permit;
  if (provider.capabilities().needs_cli_lock) permit = co_await deps.cli_lock->acquire();
  if (p.video_options) {
    co_return co_await provider.generate_video(p.request, *p.video_options, progress,
                                               p.provider_session);
  }
  co_return co_await provider.generate(p.request, progress, p.provider_session);
}

// Races the run against the job's cancel signal, then gives back the job's registry entry,
// but only while it is still this run's.
asio::awaitable<RaceOutcome> race_provider(const GenerationJobDeps& deps,
                                           GenerationProvider& provider,
                                           const GenerationJobInput& p,
                                           const ProgressSender& progress, CancelSignal& cancel) {
  using namespace asio::experimental::awaitable_operators;
  RaceOutcome out;
  auto raced = co_await (cancel.wait() || provider_run(deps, provider, p, progress));
  if (raced.index() == 0) {
    out.superseded = std::get<0>(raced) == CancelReason::kReleased;
    co_return out;
  }
  out.output = std::move(std::get<1>(raced));
  if (!deps.registry->unregister_own_running_job(p.job.id, cancel)) {
    // A cancel or a newer run took the entry as the run ended; the signal says which.
    const CancelReason why = co_await cancel.wait();
    out.superseded = why == CancelReason::kReleased;
    out.output = fail(AppError::cancelled());
  }
  co_return out;
}

// Built outside the coroutine: GCC 12 mishandles aggregate temporaries inside co_await
// expressions.
GenerationEvent done_event(std::string text, std::string_view provider_id, std::uint64_t elapsed_ms,
                           const std::optional<std::string>& session,
                           const std::vector<assets::Asset>& assets) {
  GenerationEvent::Done done;
  done.text = std::move(text);
  done.provider = std::string(provider_id);
  done.elapsed_ms = elapsed_ms;
  done.session_id = session;
  for (const auto& a : assets) {
    if (a.store_path) done.images.push_back(*a.store_path);
  }
  return GenerationEvent{std::move(done)};
}

}  // namespace

namespace {

asio::awaitable<Result<void>> write_phase(const GenerationContext& ctx, const GenerationJobInput& p,
                                          std::string_view phase) {
  co_return co_await on_blocking_pool(ctx, [&] {
    return advance_generation_diagnostic_phase(*ctx.db, p.diagnostic_id, p.job.id, phase,
                                               std::nullopt);
  });
}

// The row, the conversation link and the canvas turn in one step, then the page's view of the
// start. On failure nothing is registered; a failed projection leaves the row failed.
asio::awaitable<Result<void>> begin(const GenerationContext& ctx, const GenerationJobInput& p) {
  const GenJob& j = p.job;
  JobBeginning beginning{p.diagnostic_id, p.anchor_session_id, std::nullopt};
  if (!j.internal_agent) beginning.projection = projection(p);
  auto begun =
      co_await on_blocking_pool(ctx, [&] { return begin_generation_job(*ctx.db, j, beginning); });
  if (!begun) co_return fail(std::move(begun).error());
  if (begun->link_error) {
    gen_log()->warn("会话分组锚定失败 session={} conv={}: {}", *p.anchor_session_id,
                    *j.conversation_id, format_app_error(*begun->link_error));
  }
  if (j.internal_agent) co_return Result<void>{};
  const json changed = creative_changed_payload(j, status_text(JobStatus::kRunning));
  const json started = started_chunk(j);
  ctx.host->emit_event(events::kCreativeChanged, changed);
  ctx.host->emit_event(events::kGenerationChunk, started);
  co_return Result<void>{};
}

// Records the outputs, puts them on the canvas and marks the row done in one step, then tells
// the pages; yields the error that fails the job, if any.
asio::awaitable<Result<void>> complete(const GenerationContext& ctx, const GenerationJobInput& p,
                                       bool keeps_session, GenerationOutput out,
                                       const ProgressSender& progress) {
  const GenJob& j = p.job;
  const auto session = j.session_id ? j.session_id : out.session_id;
  auto outputs = outputs_request(p, out, session, keeps_session);
  auto completed = co_await on_blocking_pool(
      ctx, [&] { return complete_generation_job(ctx, p.diagnostic_id, outputs, session); });
  if (!completed) co_return fail(std::move(completed).error());
  if (completed->phase_error) {
    gen_log()->warn("生成诊断阶段写入失败: {}", format_app_error(*completed->phase_error));
  }
  if (completed->close_error) {
    log::logger("")->error("生成诊断收尾写入失败: {}", format_app_error(*completed->close_error));
  }
  const auto& assets = completed->assets;
  co_await announce_recorded_assets(ctx, outputs, assets);
  if (!j.internal_agent) {
    json changed = creative_changed_payload(j, status_text(JobStatus::kDone));
    changed["assetIds"] = json::array();
    for (const auto& a : assets) changed["assetIds"].push_back(a.id);
    ctx.host->emit_event(events::kCreativeChanged, changed);
  }
  GenerationEvent done =
      done_event(std::move(out.text), j.provider, out.elapsed_ms, session, assets);
  co_await progress.send(std::move(done));
  ctx.host->emit_event(events::kAssetsChanged, nullptr);
  co_return Result<void>{};
}

// Ends the row, the card and the page's view of the job: cancelled (by the job's cancel) or
// failed.
asio::awaitable<void> end(const GenerationContext& ctx, const GenerationJobInput& p,
                          const AppError& reason) {
  co_await on_blocking_pool(ctx, [&] {
    auto ended = end_generation_job(*ctx.db, p.job, reason);
    if (!ended) {
      gen_log()->warn("gen: failed to settle task {}: {}", p.job.id,
                      format_app_error(ended.error()));
    }
  });
  if (p.job.internal_agent) co_return;
  const auto status = status_text(ending_status(reason));
  ctx.host->emit_event(events::kCreativeChanged, creative_changed_payload(p.job, status));
}

// From the registration to the settlement; the job's row and canvas turn exist.
asio::awaitable<Result<std::string>> run_registered(const GenerationJobDeps& deps,
                                                    const GenerationJobInput& p,
                                                    GenerationProvider& provider,
                                                    const ProgressSender& progress) {
  const auto& ctx = deps.ctx;
  const std::string& job_id = p.job.id;
  auto [handle, signal] = new_cancel_pair();
  if (auto replaced = deps.registry->register_running_job(job_id, std::move(handle))) {
    release_cancel_handle(std::move(*replaced));
  }
  RaceOutcome race = co_await race_provider(deps, provider, p, progress, signal);
  if (race.superseded) co_return fail(AppError::cancelled());

  Result<void> outcome{};
  if (race.output) {
    const bool keeps_session = provider.capabilities().continues_sessions;
    outcome = co_await complete(ctx, p, keeps_session, std::move(*race.output), progress);
  } else {
    outcome = fail(race.output.error());
  }
  // The race gave the registry entry back (or a cancel took it): nothing is left to remove.
  if (!outcome) {
    co_await end(ctx, p, outcome.error());
    co_return fail(outcome.error());
  }
  co_return job_id;
}

// Drops every progress event of an unrecorded run until the engine lets go of the channel.
asio::awaitable<void> drain(std::shared_ptr<ProgressReceiver> receiver) {
  for (;;) {
    auto event = co_await receiver->receive();
    if (!event) break;
  }
  co_return;
}

}  // namespace

asio::awaitable<Result<std::string>> run_generation_job(GenerationJobDeps deps,
                                                        GenerationJobInput p) {
  const auto& ctx = deps.ctx;
  if (!p.job.references.empty()) {
    asio::post(ctx.runtime->blocking_executor(), [db = ctx.db, refs = p.job.references] {
      (void)assets::bump_reference_counts(*db, refs);
    });
  }
  auto [progress, events] = make_progress_channel();
  ctx.runtime->spawn(
      forward_generation_event(ctx, p.job.id, std::move(events), p.job.internal_agent));

  auto provider = deps.make_provider();
  if (!provider) {
    // The set-up phase is on record before the engine's failure ends the turn.
    auto phase = co_await write_phase(ctx, p, "task_setup");
    if (!phase) co_return fail(std::move(phase).error());
    co_return fail(std::move(provider).error());
  }
  begin_record(p, (*provider)->id(), ctx.db->clock());
  auto begun = co_await begin(ctx, p);
  if (!begun) co_return fail(std::move(begun).error());
  co_return co_await run_registered(deps, p, **provider, progress);
}

asio::awaitable<Result<GenerationOutput>> run_unrecorded_generation(
    std::unique_ptr<GenerationProvider> provider, ProviderRequest request) {
  auto channel = make_progress_channel(64);
  // Named steps: GCC 12 mishandles a co_await among the arguments of another call.
  auto executor = co_await asio::this_coro::executor;
  auto drainer = drain(std::make_shared<ProgressReceiver>(std::move(channel.second)));
  asio::co_spawn(executor, std::move(drainer), asio::detached);
  auto generation = provider->generate(std::move(request), std::move(channel.first), std::nullopt);
  co_return co_await std::move(generation);
}

}  // namespace qv::core::generation
