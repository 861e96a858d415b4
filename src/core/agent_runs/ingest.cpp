/*
 * Turns the pictures of a succeeded and accepted run into library assets, either the whole visible
 * list or one named final picture. Both paths take the run's lock, refresh the run and check it
 * before they touch a file. A picture then goes through download, import, project link, final
 * asset link and placement, and is acknowledged to the cloud last, so a failed step leaves it
 * unacknowledged. The whole-list path also demands a valid ingest checkpoint after a second
 * refresh before it reports success. The run row is the shared state, and it is replaced by the
 * stored version whenever the final asset is linked.
 */
#include "core/agent_runs/ingest.h"

#include "core/agent_runs/artifact_download.h"
#include "core/agent_runs/artifact_pick.h"
#include "core/agent_runs/artifact_projection.h"
#include "core/agent_runs/checkpoints.h"
#include "core/agent_runs/display_state.h"
#include "core/agent_runs/refresh.h"
#include "core/agent_runs/run_projection.h"
#include "core/agent_runs/snapshot_records.h"
#include "core/assets/ingest.h"
#include "core/events.h"
#include "core/projects/projects.h"
#include "core/records/analyses.h"
#include "support/runtime.h"

namespace qv::core::agent_runs {

using boost::asio::awaitable;

namespace {

// An asset is recognised by its source and by the cache path it was made from; the newest row wins
// if there are several.
constexpr std::string_view kEarlierAssetSql =
    "SELECT id FROM assets WHERE source='quorvelle-agent' AND origin_path=?1 ORDER BY created_at "
    "DESC LIMIT 1";
// COALESCE keeps a final asset that is already set, and MAX stops updated_at from going back if
// the clock does.
constexpr std::string_view kFinalAssetSql =
    "UPDATE cloud_agent_runs SET final_asset_id=COALESCE(final_asset_id,?2),"
    "updated_at=MAX(updated_at,?3) WHERE run_id=?1";

bool eligible(const CloudAgentRunRecord& run) {
  return run.status == "succeeded" && run.feedback_action == "accept";
}

// With no lock table the permit is empty and the caller goes on at once. The caller must keep the
// result in a named variable, because the run is held for as long as the permit lives.
awaitable<AsyncSemaphore::Permit> hold_run(KeyedAsyncLocks* locks, const std::string& run_id) {
  if (!locks) co_return AsyncSemaphore::Permit();
  co_return co_await locks->acquire(run_id);
}

// The blocking step: the cache file made a new asset of the run's project.
awaitable<Result<assets::Asset>> ingest_agent_artifact_file(db::Database& db,
                                                            const IngestPeers& peers,
                                                            const CloudAgentRunRecord& run,
                                                            const std::string& path) {
  auto target =
      projects::resolve_target_project(peers.paths, peers.data_folder, db, run.project_id);
  if (!target) co_return std::unexpected(std::move(target).error());
  const assets::LibraryPaths& to = *target;
  const std::optional<std::string> session = run.conversation_id;
  // The lambda captures by reference. That works because this coroutine's frame, with `to` and
  // `session` in it, stays alive until the awaited work is done.
  co_return co_await run_blocking([&]() -> Result<assets::Asset> {
    return assets::ingest_generated_file(to, peers.data_folder, db, path, session,
                                         kAgentAssetSource, false);
  });
}

// The asset an earlier call made from this cache file, when it still exists.
Result<std::optional<assets::Asset>> earlier_asset(db::Database& db, const std::string& path) {
  std::optional<std::string> id;
  {
    auto conn = db.lock();
    id = QV_TRY(conn.query_optional(
        kEarlierAssetSql, [](const db::Statement& s) { return s.get<std::string>(0); }, path));
  }
  // Two cases give an empty result: no row has this path, or get_asset finds no asset for the id.
  // The caller imports the file in both.
  if (!id) return std::optional<assets::Asset>();
  return assets::get_asset(db, *id);
}

// The cloud's reply is dropped; the caller learns just whether the call succeeded.
awaitable<Result<void>> acknowledge(AgentRunFunction& cloud, const std::string& artifact_id,
                                    std::string context) {
  nlohmann::json body = {{"action", "artifact_received"}, {"artifactId", artifact_id}};
  auto sent = co_await cloud.call(std::move(body), std::move(context));
  if (!sent) co_return std::unexpected(std::move(sent).error());
  co_return Result<void>{};
}

}  // namespace

Result<CloudAgentRunRecord> link_agent_final_asset(db::Database& db, const CloudAgentRunRecord& run,
                                                   const std::string& asset_id) {
  CloudAgentRunRecord row;
  {
    // The immediate transaction takes the write lock before the row is read, so no other writer
    // can change the row between the checks and the update.
    auto conn = db.lock();
    auto tx = QV_TRY(conn.transaction(db::TxMode::Immediate));
    auto stored = QV_TRY(load_cloud_agent_run(conn, run.run_id));
    QV_TRY(check_cloud_agent_run_identity(stored, run));
    // Eligibility is judged on the stored row, not on the caller's copy, which may have become
    // stale since it was loaded.
    if (!eligible(stored)) {
      return fail(AppError::other("只有已接受且完成结算的 Agent 会话可以关联最终资产"));
    }
    // Linking the same asset again passes, so a repeated call does no harm. With "a" stored, "a"
    // is accepted and "b" is refused.
    if (stored.final_asset_id && *stored.final_asset_id != asset_id) {
      return fail(AppError::other("Cloud Agent run " + run.run_id +
                                  " final asset cannot change after ingest"));
    }
    QV_TRY(conn.execute(kFinalAssetSql, run.run_id, asset_id, db.clock().unix_seconds()));
    // Read back inside the transaction, so the returned row shows what COALESCE and MAX really
    // stored.
    row = QV_TRY(load_cloud_agent_run(conn, run.run_id));
    QV_TRY(tx.commit());
  }
  // Drawn after the commit, with the connection released. If drawing fails, the caller gets an
  // error but the link stays stored, and a repeat with the same asset passes the check above.
  QV_TRY(project_agent_run(db, row));
  return row;
}

awaitable<Result<std::vector<assets::Asset>>> ingest_cloud_agent_artifacts(db::Database& db,
                                                                           IngestPeers peers,
                                                                           std::string run_id) {
  // A second call for the run waits here and then finds and reuses what the first one made.
  auto permit = co_await hold_run(peers.run_locks, run_id);
  auto refreshed = co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  CloudAgentRunRecord run = std::move(*refreshed);
  if (!eligible(run)) co_return fail(AppError::other("只有已接受且完成结算的 Agent 会话可以入库"));
  const auto visible = read_run_display_state(run);
  if (visible.empty()) co_return fail(AppError::other("Agent 会话没有可入库的图片产物"));
  // The pick names a position in the visible list, which is why the loop below compares it with
  // the index and not with an artifact id.
  const auto final_pick = pick_layout_render_screenshots(run);

  std::vector<assets::Asset> out;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    const auto& artifact = visible[i];
    auto file = co_await download_agent_artifact(peers.paths.root, peers.cloud, run,
                                                 artifact.artifact_id, db.file_env());
    if (!file) co_return std::unexpected(std::move(file).error());
    // The cache path is the key that makes a repeat cheap: if an earlier call stopped after the
    // import, its asset is found here and no second one is made.
    auto found = earlier_asset(db, file->path);
    if (!found) co_return std::unexpected(std::move(found).error());
    assets::Asset asset;
    if (*found) {
      asset = std::move(**found);
    } else {
      auto made = co_await ingest_agent_artifact_file(db, peers, run, file->path);
      if (!made) co_return std::unexpected(std::move(made).error());
      asset = std::move(*made);
    }
    if (run.project_id) {
      auto linked = projects::link_assets_to_project(db, *run.project_id, {asset.id});
      if (!linked) co_return std::unexpected(std::move(linked).error());
    }
    if (final_pick && final_pick->position == i) {
      auto linked = link_agent_final_asset(db, run, asset.id);
      if (!linked) co_return std::unexpected(std::move(linked).error());
      // Later rounds must work on the stored row, which now carries the final asset.
      run = std::move(*linked);
    }
    // A run without a thread skips placement; its pictures are still imported and acknowledged.
    if (run.thread_id) {
      auto placed = project_agent_artifacts(db, run.run_id, artifact.artifact_id, artifact.role,
                                            static_cast<std::int64_t>(i), asset);
      if (!placed) co_return std::unexpected(std::move(placed).error());
    }
    // Acknowledged last, so the cloud does not hear of a picture whose local steps have failed.
    auto acked = co_await acknowledge(peers.cloud, artifact.artifact_id, "确认 Agent 图片接收失败");
    if (!acked) co_return std::unexpected(std::move(acked).error());
    out.push_back(std::move(asset));
  }

  auto linked = records::link_generation_conversation(db, run.conversation_id, run.conversation_id);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  auto again = co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
  if (!again) co_return std::unexpected(std::move(again).error());
  const auto* checkpoint = member(again->snapshot, kAgentIngestSnapshotKey);
  // A missing or no longer valid checkpoint is an error although the assets are already stored.
  // The events below are then not sent, and a repeated call reuses the assets by their cache
  // paths.
  if (!checkpoint || !read_agent_ingest_checkpoint(*again, *checkpoint)) {
    co_return fail(AppError::other("Agent 产物已写入，但整组持久化确认尚未完成"));
  }
  if (peers.emit) peers.emit(events::kAssetsChanged, nullptr);
  emit_cloud_agent_decision(peers.emit, *again);
  co_return out;
}

awaitable<Result<assets::Asset>> ingest_cloud_agent_final(db::Database& db, IngestPeers peers,
                                                          std::string run_id,
                                                          std::string artifact_id) {
  // Uses the same key as the whole-list command, so with a lock table the two cannot run at once
  // for one run.
  auto permit = co_await hold_run(peers.run_locks, run_id);
  auto refreshed = co_await refresh_cloud_agent_run(db, peers.cloud, run_id);
  if (!refreshed) co_return std::unexpected(std::move(refreshed).error());
  CloudAgentRunRecord run = std::move(*refreshed);
  if (!eligible(run)) {
    co_return fail(AppError::other("只有已接受且完成结算的 Agent 最终图可以入库"));
  }

  if (run.final_asset_id) {
    auto asset = assets::get_asset(db, *run.final_asset_id);
    if (!asset) co_return std::unexpected(std::move(asset).error());
    // A final asset id whose asset is gone cannot be repaired by importing again, because
    // link_agent_final_asset refuses a different id.
    if (!*asset) co_return fail(AppError::other("Agent 最终资产记录已失效"));
    auto drawn = project_agent_run(db, run);
    if (!drawn) co_return std::unexpected(std::move(drawn).error());
    auto acked = co_await acknowledge(peers.cloud, artifact_id, "确认 Agent 最终图接收失败");
    if (!acked) co_return std::unexpected(std::move(acked).error());
    co_return std::move(**asset);
  }

  auto file = co_await download_agent_artifact(peers.paths.root, peers.cloud, run, artifact_id,
                                               db.file_env());
  if (!file) co_return std::unexpected(std::move(file).error());
  auto made = co_await ingest_agent_artifact_file(db, peers, run, file->path);
  if (!made) co_return std::unexpected(std::move(made).error());
  assets::Asset asset = std::move(*made);
  if (run.project_id) {
    auto linked = projects::link_assets_to_project(db, *run.project_id, {asset.id});
    if (!linked) co_return std::unexpected(std::move(linked).error());
  }
  auto linked = link_agent_final_asset(db, run, asset.id);
  if (!linked) co_return std::unexpected(std::move(linked).error());
  run = std::move(*linked);
  if (run.thread_id) {
    // The artifact's place in the visible list, as every other placement of it uses; after the
    // list's end when the list does not hold it.
    const auto visible = read_run_display_state(run);
    // With visible ids a, b, c, artifact b gets index 1 and an unlisted one gets 3.
    std::size_t index = visible.size();
    for (std::size_t i = 0; i < visible.size(); ++i) {
      if (visible[i].artifact_id == artifact_id) {
        index = i;
        break;
      }
    }
    auto placed = project_agent_artifacts(db, run.run_id, artifact_id, file->role,
                                          static_cast<std::int64_t>(index), asset);
    if (!placed) co_return std::unexpected(std::move(placed).error());
    emit_cloud_agent_decision(peers.emit, run);
  }
  auto acked = co_await acknowledge(peers.cloud, artifact_id, "确认 Agent 最终图接收失败");
  if (!acked) co_return std::unexpected(std::move(acked).error());
  // Announced at the very end, so listeners hear of the change once the links are stored and the
  // cloud has been told.
  if (peers.emit) peers.emit(events::kAssetsChanged, nullptr);
  co_return asset;
}

}  // namespace qv::core::agent_runs
