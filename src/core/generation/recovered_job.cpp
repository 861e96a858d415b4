/*
 * Sees a re-attached job through from its announcement to its recorded end, touching the library,
 * the canvas, the job's row and the event stream. On success the order is assets, canvas, row,
 * events, so a listener that reloads on an event does so after the writes were tried. On failure
 * the row and card come first and the error chunk last. Results of the canvas and row writes are
 * dropped, so a write that fails there does not hold back the events.
 */
#include "core/generation/recovered_job.h"

#include <nlohmann/json.hpp>

#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "core/generation/generation_results.h"
#include "core/generation/recovery.h"
#include "core/generation/task_store.h"

namespace qv::core::generation {

namespace asio = boost::asio;
using nlohmann::json;

void emit_recover_started(const GenerationContext& ctx, const GenJob& job,
                          const std::optional<std::string>& submit_id, ReferenceCardIds cards) {
  if (job.internal_agent) return;
  json chunk = {{"job_id", job.id},
                {"kind", "recover_started"},
                {"media", job.media},
                {"project_id", text_or_null(job.project_id)},
                {"prompt", job.prompt},
                {"provider", job.provider},
                {"ratio", text_or_null(job.ratio)},
                {"references", job.references},
                {"submit_id", text_or_null(submit_id)},
                {"thread_id", text_or_null(job.thread_id)},
                {"turn_key", text_or_null(job.turn_key)},
                {"video_options", job.video_options.value_or(json(nullptr))}};
  if (cards == ReferenceCardIds::kListed) {
    // Absent ids stay in the list as null, so the entries after them keep their positions.
    json ids = json::array();
    for (const auto& id : job.reference_node_ids) ids.push_back(text_or_null(id));
    chunk["reference_node_ids"] = std::move(ids);
  }
  ctx.host->emit_event(events::kGenerationChunk, chunk);
}

asio::awaitable<Result<void>> finish_recovered_job(const GenerationContext& ctx, const GenJob& job,
                                                   const std::string& submit_id,
                                                   RecoveredFiles files,
                                                   std::optional<std::string> recorded_provider,
                                                   std::string chunk_provider) {
  // One value serves the asset records, the canvas and the "done" chunk, so all three name the
  // same session even when the job never had one.
  const std::string session = job.session_id.value_or(submit_id);
  GeneratedAssetsRequest outputs{.job = job,
                                 .files = std::move(files.files),
                                 .temp_dir = std::move(files.temp_dir),
                                 .provider = std::move(recorded_provider),
                                 .session_id = session,
                                 .submit_id = submit_id};
  // Runs before the row is touched: on an error the row keeps its status and the caller decides
  // how the job ends.
  auto assets = co_await launch_auto_name_generation(ctx, std::move(outputs));
  if (!assets) co_return fail(std::move(assets).error());

  // The block below dereferences all three ids, so each must be present.
  const bool on_canvas = job.turn_key && job.project_id && job.thread_id && !job.internal_agent;
  // Capturing by reference works because the coroutine is suspended here until the block ends,
  // which keeps its locals alive.
  co_await run_blocking(*ctx.runtime, [&] {
    if (on_canvas) {
      (void)canvas::project_generation_outputs(*ctx.db, *job.project_id, *job.thread_id, job.id,
                                               *job.turn_key, session, *assets);
    }
    (void)mark_task_done(*ctx.db, job.id);
  });
  if (on_canvas) emit_creative_changed(ctx, job, "done");
  json images = json::array();
  for (const auto& a : *assets) {
    // Assets without a store path are left out, so the list can be shorter than the recorded
    // assets, or empty.
    if (a.store_path) images.push_back(*a.store_path);
  }
  ctx.host->emit_event(core::events::kGenerationChunk, {{"elapsed_ms", 0},
                                                        {"images", std::move(images)},
                                                        {"job_id", job.id},
                                                        {"kind", "done"},
                                                        {"provider", std::move(chunk_provider)},
                                                        {"session_id", session},
                                                        {"text", ""}});
  ctx.host->emit_event(core::events::kAssetsChanged, nullptr);
  co_return Result<void>{};
}

asio::awaitable<void> fail_recovered_job(const GenerationContext& ctx, const GenJob& job,
                                         const std::string& submit_id, const std::string& error) {
  co_await run_blocking(*ctx.runtime, [&] {
    (void)mark_task_failed(*ctx.db, job.id, error);
    update_creative_graph_for_job(ctx, job, "failed", submit_id);
  });
  emit_error_chunk(ctx, job.id, error);
}

}  // namespace qv::core::generation
