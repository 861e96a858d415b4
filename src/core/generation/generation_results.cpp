/*
 * Stores what a finished run produced and tells the rest of the application about it. On a
 * blocking thread the request is completed from the job's stored row, the files are ingested into
 * the target project, and their metadata is written in one transaction; back in the coroutine the
 * recorded assets are announced. Errors in ingesting or in writing metadata reach the caller,
 * while failures to link assets or to update the canvas are logged and the work goes on. Canvas
 * status and its event are handled apart from the recording.
 */
#include "core/generation/generation_results.h"

#include "core/assets/ingest.h"
#include "core/canvas/generation_projection.h"
#include "core/events.h"
#include "core/generation/task_queue.h"
#include "core/projects/projects.h"
#include "core/records/analyses.h"
#include "media/probe.h"
#include "support/files.h"
#include "support/ids.h"
#include "support/json_write.h"
#include "support/log.h"
#include "support/unicode.h"

namespace qv::core::generation {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto worker_log() { return log::logger("generation_worker"); }

}  // namespace

// The cloud is asked first, then Dreamina; an id that neither knows gets the Codex label.
std::string_view provider_label(const ProviderTable& providers, std::string_view provider) {
  const auto& cloud = providers.of(EngineKind::kCloud);
  if (cloud.names(provider)) return cloud.id;
  const auto& dreamina = providers.of(EngineKind::kDreamina);
  if (dreamina.names(provider)) return dreamina.id;
  return providers.of(EngineKind::kCodex).id;
}

// One video file decides for the whole set: a.png with b.mp4 gives "video". An empty list gives
// "image".
std::string_view media_kind_of(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    const auto ext = f.extension().native();
    // The extension includes its dot, so ".mp4" is tested as "mp4". The size test skips files with
    // no extension and names that end in a bare dot.
    if (ext.size() > 1 && media::is_video_extension(std::string_view(ext).substr(1))) {
      return "video";
    }
  }
  return "image";
}

Result<std::string> generation_meta_text(const GeneratedAssetsRequest& r) {
  const GenJob& job = r.job;
  // Both stay null without a profile. With one, the metadata holds a short identity (hash, id,
  // version) and also the full capsule.
  json visual = nullptr;
  json capsule = nullptr;
  if (job.visual_profile) {
    visual = {{"hash", job.visual_profile->hash},
              {"profile_id", job.visual_profile->profile_id},
              {"version", job.visual_profile->version}};
    capsule = visual_profile::write_visual_profile_capsule(*job.visual_profile);
  }
  // Stored under both media and media_type, so the two keys agree.
  const std::string media(r.media());
  const json meta = {
      {"applied_prompt", text_or_null(job.applied_prompt)},
      {"codex_thread", text_or_null(r.codex_thread)},
      {"conversation_id", text_or_null(job.conversation_id)},
      {"dimension_sources", r.dimension_sources ? json(*r.dimension_sources) : json(nullptr)},
      {"job_id", job.id},
      {"media", media},
      {"media_type", media},
      {"prompt", job.prompt},
      {"prompt_raw", text_or_null(r.prompt_raw)},
      {"provider", r.recorded_provider()},
      {"ratio", text_or_null(job.ratio)},
      {"reference_node_ids", texts_or_null(job.reference_node_ids)},
      {"references", job.references},
      {"session_id", text_or_null(r.session_id)},
      {"submit_id", text_or_null(r.submit_id)},
      {"thread_id", text_or_null(job.thread_id)},
      {"turn_key", text_or_null(job.turn_key)},
      {"video_options", job.video_options.value_or(json(nullptr))},
      {"visual_profile", std::move(visual)},
      {"visual_profile_capsule", std::move(capsule)},
  };
  auto text = qv::json::write_compact(meta);
  if (!text) return fail(app_error_from_json(text.error()));
  return std::move(*text);
}

Result<std::vector<assets::Asset>> ingest_generated_outputs(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const ProviderTable& providers,
    const GeneratedAssetsRequest& r) {
  // Resolved before the loop, so a project that cannot be resolved fails the call before a file is
  // ingested.
  const auto target =
      QV_TRY(projects::resolve_target_project(paths, data_folder, db, r.job.project_id));
  const std::string_view source = r.source(providers);
  std::vector<assets::Asset> assets;
  // Assets come out in the order of the files. The first failure returns at once, which leaves the
  // download folder in place because its removal comes after the loop.
  for (const auto& file : r.files) {
    assets.push_back(QV_TRY(
        assets::ingest_generated_file(target, data_folder, db, file, r.session_id, source, false)));
  }
  // The download folder goes with everything in it, so it must be what it claims.
  if (r.temp_dir && files::remove_scratch_folder(*r.temp_dir) == files::ScratchRemoval::Kept) {
    worker_log()->warn(
        "generation download folder {} is not a folder inside the temporary folder; kept",
        text::to_valid_utf8_lossy(r.temp_dir->native()));
  }
  return assets;
}

// Works on the caller's connection and does not commit; the caller's transaction decides whether
// the rows stay.
Result<void> record_generation_meta(db::DbConn& conn, const GeneratedAssetsRequest& r,
                                    const std::vector<assets::Asset>& assets) {
  const GenJob& job = r.job;
  records::GenerationRecords records{r.session_id, job.conversation_id, {}};
  // Built once and before the first write, so a serialization error leaves no rows. The same text
  // is stored for each asset under its own new id.
  const std::string payload = QV_TRY(generation_meta_text(r));
  for (const auto& a : assets) {
    records.analyses.push_back({.id = ids::new_ulid(conn.clock()),
                                .asset_id = a.id,
                                .kind = "generation_meta",
                                .payload = payload,
                                .provider = r.recorded_provider()});
  }
  // Two kinds of failure are told apart: an outer error ends the recording, while a returned link
  // error is logged and the rows are kept. The log line dereferences both ids, so it relies on a
  // link error being reported only when both are set.
  if (auto link_error = QV_TRY(records::record_generation(conn, records))) {
    worker_log()->warn("记录会话分组失败 session={} conv={}: {}", *r.session_id,
                       *job.conversation_id, format_app_error(*link_error));
  }
  if (job.project_id) {
    // A failed link is logged and not returned, so the transaction can still commit the metadata.
    if (auto linked = projects::link_assets_to_project(conn, *job.project_id,
                                                       assets::collect_record_ids(assets));
        !linked) {
      worker_log()->warn("failed to link generated assets to project {}: {}", *job.project_id,
                         format_app_error(linked.error()));
    }
  }
  return {};
}

Result<std::vector<assets::Asset>> record_generated_assets(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const ProviderTable& providers,
    const GeneratedAssetsRequest& r) {
  // Ingesting is given the database itself and runs before the lock below is taken; keep it
  // outside the locked part. An error after this point returns without the commit, but the
  // download folder may already be gone.
  auto assets = QV_TRY(ingest_generated_outputs(db, paths, data_folder, providers, r));
  auto conn = db.lock();
  auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
  QV_TRY(record_generation_meta(conn, r, assets));
  QV_TRY(tx.commit());
  return assets;
}

namespace {

// The recording itself, on a blocking thread: the job's own row says which canvas nodes, ratio
// and video options it had.
Result<std::vector<assets::Asset>> record_outcome(const GenerationContext& ctx,
                                                  GeneratedAssetsRequest& r) {
  db::Database& db = *ctx.db;
  auto row = QV_TRY(get_task(db, r.job.id));
  // With no row, or one that does not parse, this stays a default job, and the three fields below
  // are overwritten with its empty values. Whatever the request carried in them is not used in
  // either case.
  GenJob stored;
  if (auto job = row ? parse_generation_job(*row) : std::nullopt) stored = std::move(*job);
  r.job.reference_node_ids = std::move(stored.reference_node_ids);
  r.job.ratio = std::move(stored.ratio);
  r.job.video_options = std::move(stored.video_options);
  return record_generated_assets(db, *ctx.paths, ctx.data_folder.get(), *ctx.providers, r);
}

}  // namespace

// The request is taken by value, so it lives in the coroutine while the blocking thread changes it
// through a reference. The context is held by reference and must outlive the coroutine. A failed
// recording is returned without an announcement.
boost::asio::awaitable<Result<std::vector<assets::Asset>>> launch_auto_name_generation(
    const GenerationContext& ctx, GeneratedAssetsRequest request) {
  // By reference: GCC 12 destroys a closure with owning captures twice when it is a temporary
  // inside a co_await expression.
  auto recorded = co_await run_blocking(*ctx.runtime,
                                        [&ctx, &request] { return record_outcome(ctx, request); });
  if (!recorded) co_return recorded;
  co_await announce_recorded_assets(ctx, request, *recorded);
  co_return recorded;
}

boost::asio::awaitable<void> announce_recorded_assets(const GenerationContext& ctx,
                                                      const GeneratedAssetsRequest& request,
                                                      const std::vector<assets::Asset>& assets) {
  // A cloud video result is confirmed once it is recorded; nothing else is.
  const bool cloud = ctx.providers->of(EngineKind::kCloud).names(request.recorded_provider());
  // The submit id is what the acknowledgement names, so a cloud video without one is not
  // confirmed.
  if (cloud && request.submit_id && request.media() == "video") {
    co_await ctx.host->acknowledge_cloud_artifact(*request.submit_id);
  }
  for (const auto& a : assets) {
    // Videos are not sent for naming; an asset with no extension is.
    if (a.ext && media::is_video_extension(*a.ext)) continue;
    ctx.host->name_generated_asset(a.id);
  }
}

// Missing ids become empty strings here, but emit_creative_changed returns before building a
// payload that would lack one.
json creative_changed_payload(const GenJob& job, std::string_view status) {
  return json{{"jobId", job.id},
              {"projectId", job.project_id.value_or("")},
              {"status", status},
              {"threadId", job.thread_id.value_or("")},
              {"turnKey", job.turn_key.value_or("")}};
}

void emit_creative_changed(const GenerationContext& ctx, const GenJob& job,
                           std::string_view status) {
  if (!job.turn_key || !job.project_id || !job.thread_id) return;
  ctx.host->emit_event(core::events::kCreativeChanged, creative_changed_payload(job, status));
}

void update_creative_graph_for_job(const GenerationContext& ctx, const GenJob& job,
                                   std::string_view status,
                                   const std::optional<std::string>& provider_session_id) {
  // Jobs of an internal agent stop here, with neither a canvas update nor an event.
  // emit_creative_changed makes no such exception when called directly.
  if (!job.turn_key || !job.project_id || !job.thread_id || job.internal_agent) return;
  auto changed =
      canvas::set_generation_prompt_status(*ctx.db, *job.project_id, *job.thread_id, job.id,
                                           *job.turn_key, std::string(status), provider_session_id);
  // The event below goes out even when this update failed, so listeners can hear a status that the
  // canvas does not yet hold.
  if (!changed) {
    worker_log()->warn("gen: failed to update creative graph for {}: {}", job.id,
                       format_app_error(changed.error()));
  }
  emit_creative_changed(ctx, job, status);
}

}  // namespace qv::core::generation
