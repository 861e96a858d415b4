/*
 * Carries one generation from the request to its settled row through a chain of coroutines.
 * run_generation_job opens the progress channel, makes the provider and has the job recorded and
 * put on the canvas; run_registered then registers a cancel handle, races the provider against it,
 * stores the outputs and settles the job. The input and the dependencies live in the outermost
 * coroutine, and the steps below borrow them by reference. The registry holds one entry per job
 * id, and a run that learns it was displaced leaves without settling anything.
 */
#include "generation/generation_job.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <variant>

#include "core/assets/reference_counts.h"
#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "core/generation/diagnostics.h"
#include "core/generation/generation_results.h"
#include "core/generation/task_store.h"
#include "core/records/analyses.h"
#include "generation/forwarder.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/runtime.h"
#include "support/time.h"

namespace qv::generation {

namespace asio = boost::asio;
using core::generation::CancelReason;
using core::generation::CancelSignal;
using core::generation::GenerationContext;
using core::generation::GenJob;
using core::generation::text_or_null;
using nlohmann::json;

namespace {

auto gen_log() { return log::logger("codex::generation"); }

// Runs f through run_blocking and gives back something to await. The lambdas passed in mostly
// capture by reference, so a caller must await the result at once, while its locals still exist.
template <class F>
auto blocking(const GenerationContext& ctx, F f) {
  return run_blocking(*ctx.runtime, std::move(f));
}

std::optional<json> video_options_json(const GenerationJobInput& p) {
  if (!p.video_options) return std::nullopt;
  return core::generation::video_options_to_json(*p.video_options);
}

// The row is written before the provider starts but already says "running". prompt is the input's
// own text, while applied_prompt is the one in the request that the engine receives.
GenJob job_record(const GenerationJobInput& p, std::string_view provider_id) {
  GenJob j;
  j.internal_agent = p.internal_agent;
  j.id = p.job_id;
  j.media = p.media;
  j.provider = std::string(provider_id);
  j.status = "running";
  j.prompt = p.prompt;
  j.applied_prompt = p.request.prompt;
  j.references = p.references;
  j.reference_node_ids = p.reference_node_ids;
  j.session_id = p.session_id;
  j.conversation_id = p.conversation_id;
  j.thread_id = p.thread_id;
  j.turn_key = p.turn_key;
  j.parent_node_id = p.parent_node_id;
  j.parent_asset_path = p.parent_asset_path;
  j.creative_relation = p.creative_relation;
  j.project_id = p.project_id;
  j.ratio = p.ratio;
  j.visual_profile = p.capsule;
  j.video_options = video_options_json(p);
  j.turns = json::array();
  j.created_at = timeutil::unix_now_seconds();
  // Copied and not read from the clock again, so a new row never shows a gap between creation and
  // start.
  j.started_at = j.created_at;
  return j;
}

core::canvas::GenerationProjectionRequest projection(const GenerationJobInput& p,
                                                     std::string_view provider_id) {
  core::canvas::GenerationProjectionRequest r;
  r.project_id = p.project_id;
  r.thread_id = p.thread_id;
  // A job without a conversation is grouped under its own id, so the field is never empty for want
  // of one.
  r.generation_conversation_id = p.conversation_id.value_or(p.job_id);
  r.job_id = p.job_id;
  r.turn_key = p.turn_key;
  r.prompt = p.prompt;
  r.applied_prompt = p.request.prompt;
  r.provider = std::string(provider_id);
  r.references = p.references;
  r.reference_node_ids = p.reference_node_ids;
  // Taken from codex_thread; the engine itself is handed p.provider_session, a separate field.
  r.provider_session_id = p.codex_thread;
  r.ratio = p.ratio;
  // Only the profile's id, version and hash go to the canvas, while the job row keeps the whole
  // capsule.
  if (p.capsule) {
    r.visual_profile = core::canvas::VisualProfileRefV1{p.capsule->profile_id, p.capsule->version,
                                                        p.capsule->hash};
  }
  r.parent_node_id = p.parent_node_id;
  r.parent_asset_path = p.parent_asset_path;
  r.anchor_node_id = p.retry_anchor_node_id;
  r.creative_relation = p.creative_relation;
  return r;
}

// An absent capsule or set of video options is sent as null, so the keys are the same for each
// job.
json started_chunk(const GenerationJobInput& p) {
  json capsule = p.capsule ? json(qv::json::write_json(*p.capsule)) : json(nullptr);
  return {{"applied_prompt", p.request.prompt},
          {"job_id", p.job_id},
          {"kind", "started"},
          {"media", p.media},
          {"ratio", text_or_null(p.ratio)},
          {"reference_node_ids", json(qv::json::write_json(p.reference_node_ids))},
          {"references", p.references},
          {"video_options", video_options_json(p).value_or(json(nullptr))},
          {"visual_profile", std::move(capsule)}};
}

// The keys are camelCase here and snake_case in started_chunk; the two are payloads of different
// events and must not be mixed.
json creative_changed(const GenerationJobInput& p, std::string_view status) {
  return {{"jobId", p.job_id},
          {"projectId", p.project_id},
          {"status", status},
          {"threadId", p.thread_id},
          {"turnKey", p.turn_key}};
}

// What the provider race ended with.
struct RaceOutcome {
  // A cancelled error only when the job's own cancel ended the run (whatever the engine's own
  // errors read like).
  Result<core::generation::GenerationOutput> output = fail(AppError::cancelled());
  // Another run of the same job id took over: this one must not settle anything.
  bool superseded = false;
};

asio::awaitable<Result<core::generation::GenerationOutput>> provider_run(
    const GenerationJobDeps& deps, core::generation::GenerationProvider& provider,
    const GenerationJobInput& p, const core::generation::ProgressSender& progress) {
  // Declared outside the if so that it lives as long as the coroutine: the CLI permit is held for
  // the whole run and not just while it is acquired.
  AsyncSemaphore::Permit permit;
  if (provider.capabilities().needs_cli_lock) permit = co_await deps.cli_lock->acquire();
  // The presence of video options alone picks the call; the media field is not consulted.
  if (p.video_options) {
    co_return co_await provider.generate_video(p.request, *p.video_options, progress,
                                               p.provider_session);
  }
  co_return co_await provider.generate(p.request, progress, p.provider_session);
}

// Races the run against the job's cancel signal, then gives back the job's registry entry,
// but only while it is still this run's.
asio::awaitable<RaceOutcome> race_provider(const GenerationJobDeps& deps,
                                           core::generation::GenerationProvider& provider,
                                           const GenerationJobInput& p,
                                           const core::generation::ProgressSender& progress,
                                           core::generation::CancelSignal& cancel) {
  using namespace asio::experimental::awaitable_operators;
  RaceOutcome out;
  // The first side to finish cancels the other: index 0 is the cancel signal, index 1 the
  // provider. An engine's failure is an ordinary Result value, so it too counts as the provider
  // finishing.
  auto raced = co_await (cancel.wait() || provider_run(deps, provider, p, progress));
  if (raced.index() == 0) {
    // output keeps its initial cancelled error; only the reason tells a takeover by a newer run
    // from a cancel of this job.
    out.superseded = std::get<0>(raced) == CancelReason::kReleased;
    co_return out;
  }
  out.output = std::move(std::get<1>(raced));
  // The entry can be taken between the provider's last step and this line. For example, pictures
  // are ready, a cancel removes the entry first, and this returns false: the finished output is
  // then dropped and the job ends as cancelled.
  if (!deps.registry->unregister_own_running_job(p.job_id, cancel)) {
    // A cancel or a newer run took the entry as the run ended; the signal says which.
    const CancelReason why = co_await cancel.wait();
    out.superseded = why == CancelReason::kReleased;
    out.output = fail(AppError::cancelled());
  }
  co_return out;
}

// Built outside the coroutine: GCC 12 mishandles aggregate temporaries inside co_await
// expressions.
core::generation::GenerationEvent done_event(std::string text, std::string_view provider_id,
                                             std::uint64_t elapsed_ms,
                                             const std::optional<std::string>& session,
                                             const std::vector<core::assets::Asset>& assets) {
  core::generation::GenerationEvent::Done done;
  done.text = std::move(text);
  done.provider = std::string(provider_id);
  done.elapsed_ms = elapsed_ms;
  done.session_id = session;
  // Assets without a store path are left out, so images can be shorter than the asset list and the
  // two must not be matched by index.
  for (const auto& a : assets) {
    if (a.store_path) done.images.push_back(*a.store_path);
  }
  return core::generation::GenerationEvent{std::move(done)};
}

}  // namespace

namespace {

// The callers weigh a failure differently: for "task_setup" and "provider" it fails the job, for
// "ingestion" it is only logged.
asio::awaitable<Result<void>> write_phase(const GenerationContext& ctx, const GenerationJobInput& p,
                                          std::string_view phase) {
  co_return co_await blocking(ctx, [&] {
    return core::generation::advance_generation_diagnostic_phase(*ctx.db, p.diagnostic_id, p.job_id,
                                                                 phase, std::nullopt);
  });
}

// Row, anchor, canvas turn and "started" chunk. On failure nothing is registered; a failed
// projection leaves the row failed.
asio::awaitable<Result<void>> record_and_project(const GenerationContext& ctx,
                                                 const GenerationJobInput& p,
                                                 std::string_view provider_id) {
  const GenJob record = job_record(p, provider_id);
  auto written = co_await blocking(
      ctx, [&] { return core::generation::upsert_generation_job(*ctx.db, record); });
  if (!written) co_return fail(std::move(written).error());
  // Linking the conversation is best effort: a failure is logged and the job goes on.
  if (p.conversation_id && p.anchor_session_id) {
    auto linked = co_await blocking(ctx, [&] {
      return core::records::link_generation_conversation(*ctx.db, *p.anchor_session_id,
                                                         *p.conversation_id);
    });
    if (!linked) {
      gen_log()->warn("会话分组锚定失败 session={} conv={}: {}", *p.anchor_session_id,
                      *p.conversation_id, format_app_error(linked.error()));
    }
  }
  // Internal agent jobs get a row but no canvas turn and no started event. The later steps test
  // the same flag, since there is no card for them to update.
  if (p.internal_agent) co_return Result<void>{};
  auto projected = co_await blocking(ctx, [&]() -> Result<void> {
    auto r = core::canvas::project_generation_onto_canvas(*ctx.db, projection(p, provider_id));
    // The row already says "running", so a failed projection must also end it. The result of that
    // marking is ignored, and the caller sees the projection's error.
    if (r) return {};
    (void)core::generation::mark_task_failed(*ctx.db, p.job_id, format_app_error(r.error()));
    return fail(std::move(r).error());
  });
  if (!projected) co_return projected;
  // Sent only after the canvas is written, so a listener that reloads on this event finds the
  // turn.
  ctx.host->emit_event(core::events::kCreativeChanged, creative_changed(p, "running"));
  ctx.host->emit_event(core::events::kGenerationChunk, started_chunk(p));
  co_return Result<void>{};
}

// Records the outputs, puts them on the canvas and sends the done event; yields the error that
// fails the job, if any.
asio::awaitable<Result<void>> complete(const GenerationContext& ctx, const GenerationJobInput& p,
                                       std::string_view provider_id, bool keeps_session,
                                       core::generation::GenerationOutput out,
                                       const core::generation::ProgressSender& progress) {
  // The session given with the job wins; the engine's own is used only when there was none.
  const auto session = p.session_id ? p.session_id : out.session_id;
  auto phase = co_await write_phase(ctx, p, "ingestion");
  // The outputs already exist at this point, so a diagnostics failure must not cost the user the
  // result.
  if (!phase) {
    gen_log()->warn("生成诊断阶段写入失败: {}", format_app_error(phase.error()));
  }
  core::generation::GenerationOutcome o;
  // Only files and temp_dir are moved out of the output; its text, session and elapsed time are
  // still read further down.
  o.files = std::move(out.files);
  o.prompt = p.prompt;
  o.references = p.references;
  o.provider = std::string(provider_id);
  o.temp_dir = std::move(out.temp_dir);
  o.applied_prompt = p.request.prompt;
  o.prompt_raw = p.prompt_raw;
  o.dimension_sources = p.dimension_sources;
  o.session_id = session;
  o.conversation_id = p.conversation_id;
  o.submit_id = out.submit_id;
  o.project_id = p.project_id;
  o.visual_profile = p.capsule;
  // Uses the engine's own session and not the merged one above, and only for engines that can
  // continue it later.
  if (keeps_session) o.codex_thread = out.session_id;
  o.thread_id = p.thread_id;
  o.job_id = p.job_id;
  o.turn_key = p.turn_key;
  // Yields the assets that both the canvas and the done event need, so a failure here ends the job
  // before either is touched.
  auto assets = co_await core::generation::launch_auto_name_generation(ctx, std::move(o));
  if (!assets) co_return fail(std::move(assets).error());

  if (!p.internal_agent) {
    auto placed = co_await blocking(ctx, [&] {
      return core::canvas::project_generation_outputs(*ctx.db, p.project_id, p.thread_id, p.job_id,
                                                      p.turn_key, session, *assets);
    });
    if (!placed) co_return fail(std::move(placed).error());
    // The "done" change is announced here, with the asset ids, which is why settle announces only
    // failures and cancels.
    json changed = creative_changed(p, "done");
    changed["assetIds"] = json::array();
    for (const auto& a : *assets) changed["assetIds"].push_back(a.id);
    ctx.host->emit_event(core::events::kCreativeChanged, changed);
  }
  core::generation::GenerationEvent done =
      done_event(std::move(out.text), provider_id, out.elapsed_ms, session, *assets);
  // The row still says "running" when this is sent; settle marks it done afterwards, so a reader
  // reacting to the event may see the old status.
  co_await progress.send(std::move(done));
  co_return Result<void>{};
}

// Ends the row, the card and the page's view of the job: done, cancelled (by the job's cancel)
// or failed.
asio::awaitable<void> settle(const GenerationContext& ctx, const GenerationJobInput& p,
                             const Result<void>& outcome) {
  // Decided by the kind of error and not by its text; it picks the row's mark, the card's status
  // and the event alike.
  const bool cancelled = !outcome && outcome.error().is_cancelled();
  co_await blocking(ctx, [&] {
    auto settled = outcome     ? core::generation::mark_task_done(*ctx.db, p.job_id)
                   : cancelled ? core::generation::mark_task_cancelled(*ctx.db, p.job_id)
                               : core::generation::mark_task_failed(
                                     *ctx.db, p.job_id, format_app_error(outcome.error()));
    // A failed mark is only logged, so that the card's status and the events still follow.
    if (!settled) {
      gen_log()->warn("gen: failed to settle task {}: {}", p.job_id,
                      format_app_error(settled.error()));
    }
    // A success needs no status here, because complete has already placed the outputs on the
    // canvas.
    if (!outcome && !p.internal_agent) {
      (void)core::canvas::set_generation_prompt_status(
          *ctx.db, p.project_id, p.thread_id, p.job_id, p.turn_key,
          cancelled ? "cancelled" : "failed", std::nullopt);
    }
  });
  if (!outcome && !p.internal_agent) {
    ctx.host->emit_event(core::events::kCreativeChanged,
                         creative_changed(p, cancelled ? "cancelled" : "failed"));
  }
  // Sent for internal agent jobs as well, since their assets have been recorded too.
  if (outcome) ctx.host->emit_event(core::events::kAssetsChanged, nullptr);
}

// From the registration to the settlement; the job's row and canvas turn exist.
asio::awaitable<Result<std::string>> run_registered(
    const GenerationJobDeps& deps, const GenerationJobInput& p,
    core::generation::GenerationProvider& provider,
    const core::generation::ProgressSender& progress) {
  const auto& ctx = deps.ctx;
  auto [handle, signal] = core::generation::new_cancel_pair();
  // A displaced handle belongs to an earlier run of the same job id. Releasing it lets that run
  // see kReleased in race_provider and step aside, leaving the row and the card to this one.
  if (auto replaced = deps.registry->register_running_job(p.job_id, std::move(handle))) {
    core::generation::release_cancel_handle(std::move(*replaced));
  }
  // An owned copy, because the steps below take it as a string_view and read it across
  // suspensions.
  const std::string provider_id(provider.id());
  RaceOutcome race;
  auto phase = co_await write_phase(ctx, p, "provider");
  if (!phase) {
    // The provider is not started, but the error still goes through settle below, so the row does
    // not stay "running".
    race.output = fail(std::move(phase).error());
    deps.registry->unregister_own_running_job(p.job_id, signal);
  } else {
    race = co_await race_provider(deps, provider, p, progress, signal);
  }
  // Returns before the second unregister and settle: the row and the canvas turn now belong to the
  // newer run, and marking them would end its job.
  if (race.superseded) co_return fail(AppError::cancelled());

  Result<void> outcome{};
  if (race.output) {
    const bool keeps_session = provider.capabilities().continues_sessions;
    outcome =
        co_await complete(ctx, p, provider_id, keeps_session, std::move(*race.output), progress);
  } else {
    outcome = fail(race.output.error());
  }
  // The race leaves the entry alone when the cancel signal wins, so it is dropped here. In the
  // other cases it is already gone, and a repeated call can remove only this run's own entry.
  deps.registry->unregister_own_running_job(p.job_id, signal);
  // Runs after success, failure and cancel alike, and before the caller gets the answer, so the
  // settling has been attempted by then.
  co_await settle(ctx, p, outcome);
  if (!outcome) co_return fail(outcome.error());
  co_return p.job_id;
}

}  // namespace

// Both parameters are taken by value so that this coroutine owns them while the steps it awaits
// hold references. Yields the job id, or the error that ended the job.
asio::awaitable<Result<std::string>> run_generation_job(GenerationJobDeps deps,
                                                        GenerationJobInput p) {
  const auto& ctx = deps.ctx;
  if (!p.references.empty()) {
    // Not awaited: the task owns its copies of the database handle and the references, since it
    // may outlive this coroutine. Its result is dropped, so a failed count does not stop the job.
    asio::post(ctx.runtime->blocking_executor(), [db = ctx.db, refs = p.references] {
      (void)core::assets::bump_reference_counts(*db, refs);
    });
  }
  auto [progress, events] = core::generation::make_progress_channel();
  // The reader is started before any step that sends, so progress has somewhere to go from the
  // beginning.
  ctx.runtime->spawn(forward_generation_event(ctx, p.job_id, std::move(events), p.internal_agent));

  auto phase = co_await write_phase(ctx, p, "task_setup");
  // This run has written no row yet, so the error is returned directly and nothing has to be
  // settled.
  if (!phase) {
    co_return fail(std::move(phase).error());
  }
  // Made before the row is written because the row stores the provider's id; a provider that
  // cannot be made therefore leaves no row.
  auto provider = deps.make_provider();
  if (!provider) co_return fail(std::move(provider).error());
  auto set_up = co_await record_and_project(ctx, p, (*provider)->id());
  if (!set_up) {
    co_return fail(std::move(set_up).error());
  }
  // The provider is passed as a reference into this frame, which stays alive because the run is
  // awaited here and not spawned.
  co_return co_await run_registered(deps, p, **provider, progress);
}

}  // namespace qv::generation
