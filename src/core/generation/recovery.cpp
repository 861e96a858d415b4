/*
 * Brings generation rows and their canvas cards back in step at start-up, then decides the fate of
 * each unfinished job. The canvas pass collects all project turns, reads their recorded assets in
 * one walk over the generation records, and rewrites only cards that differ from the row. The job
 * pass lists active rows, adds failed cloud videos that could be put back to running, and handles
 * them one by one: followed through RecoveryPeers when a submit id is known or found, otherwise
 * failed or returned to failed. Database work runs on the blocking pool, and a problem with one
 * job does not stop the others.
 */
#include "core/generation/recovery.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "core/assets/asset.h"
#include "core/canvas/generation_projection.h"
#include "core/canvas/nodes.h"
#include "core/canvas/projection.h"
#include "core/canvas/records.h"
#include "core/events.h"
#include "core/generation/generation_results.h"
#include "core/generation/job_steps.h"
#include "core/generation/task_store.h"
#include "db/row_read.h"
#include "support/json_parse.h"
#include "support/log.h"

namespace qv::core::generation {

namespace {

auto worker_log() { return log::logger("generation_worker"); }

// Generation records are read in slices of this many rows, one lock hold each.
constexpr std::int64_t kRecordSlice = 2000;

// Each slice continues after the last rowid seen, so records added between two lock holds do not
// shift the ones still to come. The json_valid test keeps malformed payloads away from
// json_extract, which would fail the whole query.
constexpr const char* kRecordSliceSql =
    "SELECT rowid, asset_id, COALESCE(created_at,0), id, json_extract(payload,'$.job_id'), "
    "json_extract(payload,'$.turn_key') FROM analyses WHERE kind='generation_meta' AND rowid>?1 "
    "AND json_valid(payload) ORDER BY rowid LIMIT ?2";

struct TurnRecord {
  std::int64_t rowid = 0;
  std::string asset_id;
  std::int64_t created_at = 0;
  std::string id;
  std::optional<std::string> job_id;
  std::optional<std::string> turn_key;
};

// The column numbers follow the order of the SELECT in kRecordSliceSql; change both together.
Result<TurnRecord> map_record(const db::Statement& row) {
  TurnRecord r;
  r.rowid = QV_TRY(db::read_i64(row, 0));
  r.asset_id = QV_TRY(db::read_text(row, 1));
  r.created_at = QV_TRY(db::read_i64(row, 2));
  r.id = QV_TRY(db::read_text(row, 3));
  // A job id or turn key stored as a number matches no job.
  if (sqlite3_column_type(row.raw(), 4) == SQLITE_TEXT) r.job_id = QV_TRY(db::read_text(row, 4));
  if (sqlite3_column_type(row.raw(), 5) == SQLITE_TEXT) r.turn_key = QV_TRY(db::read_text(row, 5));
  return r;
}

// Callers dereference project_id, thread_id and turn_key without further tests, so a job must pass
// here before its projection is repaired.
bool has_canvas_turn(const GenJob& job) {
  return !job.internal_agent && job.project_id && job.thread_id && job.turn_key;
}

std::optional<std::string> text_of(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True when the turn's cards already show what the repair would write: the prompt card in the
// job's project and thread with the row's status (and the job's session), and a card for every
// recorded output. Such a turn is left alone, so a start rewrites (and touches the canvas of)
// only what is missing, not every job the library ever ran.
Result<bool> projection_current(db::Database& db, const TaskRow& row, const GenJob& job,
                                const std::vector<std::string>& asset_ids) {
  auto conn = db.lock();
  // Cards are found by an id computed from the job id, the turn key and a last part: "0" for the
  // prompt, the asset id for an output. The parts must match those used when the card was written,
  // or each start would take the card for missing.
  auto prompt = QV_TRY(canvas::get_canvas_node(
      conn, canvas::stable_projection_id("gen-prompt", job.id, *job.turn_key, "0")));
  if (!prompt || prompt->kind != canvas::CanvasNodeKind::kPrompt ||
      prompt->project_id != *job.project_id || prompt->thread_id != job.thread_id) {
    return false;
  }
  auto payload = json::parse_json(prompt->payload_json);
  // A payload that cannot be read counts as out of date and leads to a redraw, not to an error.
  if (!payload || !payload->is_object() || text_of(*payload, "status") != row.status) return false;
  // A job without a session of its own accepts whatever session the card shows.
  if (job.session_id && text_of(*payload, "provider_session_id") != job.session_id) return false;
  for (const auto& id : asset_ids) {
    auto output = QV_TRY(canvas::get_canvas_node(
        conn, canvas::stable_projection_id("gen-output", job.id, *job.turn_key, id)));
    if (!output) return false;
  }
  return true;
}

// Writes in the order prompt card, outputs, status, and stops at the first error. The status comes
// last because drawing outputs sets the card to "done": a failed row with one recorded picture
// passes through "done" and must end as "failed".
Result<void> repair_projection(db::Database& db, const TaskRow& row, const GenJob& job,
                               const std::vector<std::string>& asset_ids) {
  if (QV_TRY(projection_current(db, row, job, asset_ids))) return {};
  QV_TRY(canvas::project_generation_onto_canvas(db, projection_of(job)));
  std::vector<assets::Asset> assets;
  for (const auto& id : asset_ids) {
    // A recorded asset that is no longer found is skipped, so the remaining ones are still drawn.
    if (auto a = QV_TRY(assets::get_asset(db, id))) assets.push_back(std::move(*a));
  }
  if (!assets.empty()) {
    QV_TRY(canvas::project_generation_outputs(db, *job.project_id, *job.thread_id, job.id,
                                              *job.turn_key, job.session_id, assets));
    // The outputs already put the card into "done" with the job's session.
    if (row.known_status() == RowStatus::kDone) return {};
  }
  QV_TRY(canvas::set_generation_prompt_status(db, *job.project_id, *job.thread_id, job.id,
                                              *job.turn_key, row.status, job.session_id));
  return {};
}

// Phase 1: every project job's canvas drawn again from its row and its recorded outputs.
void repair_canvas_projections(db::Database& db) {
  auto rows = list_recoverable_generation_tasks(db);
  if (!rows) {
    worker_log()->warn("failed to scan project generation projections: error={}",
                       format_app_error(rows.error()));
    return;
  }
  // The pointers lead into `rows`, which must not be changed or moved while this list is in use.
  std::vector<std::pair<const TaskRow*, GenJob>> jobs;
  std::vector<TurnKey> wanted;
  for (const auto& row : *rows) {
    auto job = parse_generation_job(row);
    if (!job || !has_canvas_turn(*job)) continue;
    // Copies the id and turn key before the next line moves the job away.
    wanted.emplace_back(job->id, *job->turn_key);
    jobs.emplace_back(&row, std::move(*job));
  }
  if (jobs.empty()) return;
  // One walk over the records serves all jobs; asking per job would repeat the full read each
  // time.
  auto outputs = turn_assets_map(db, wanted);
  for (const auto& [row, job] : jobs) {
    Result<void> done = {};
    if (!outputs) {
      // A failed record read is reported for each job. Treating it as an empty list would repair
      // cards as if their turns had no outputs.
      done = fail(outputs.error());
    } else {
      auto it = outputs->find({job.id, *job.turn_key});
      done = repair_projection(db, *row, job,
                               it == outputs->end() ? std::vector<std::string>{} : it->second);
    }
    if (!done) {
      worker_log()->warn(
          "failed to recover project canvas generation projection: job_id={} error={}", job.id,
          format_app_error(done.error()));
    }
  }
}

enum class ProviderClass { kDreamina, kCloud, kNeither };

// The cloud counts by its bare id or a model's id after it, not by any text that begins alike.
ProviderClass classify(const ProviderTable& providers, std::string_view provider) {
  if (providers.of(EngineKind::kDreamina).names(provider)) return ProviderClass::kDreamina;
  const std::string_view cloud = providers.of(EngineKind::kCloud).id;
  // With a cloud id of "abc", both "abc" and "abc-1" match, while "abcd" does not, since its
  // remainder "d" lacks the dash. An empty id is ruled out first because it is a prefix of every
  // text.
  if (!cloud.empty() && (provider == cloud || (provider.starts_with(cloud) &&
                                               provider.substr(cloud.size()).starts_with('-')))) {
    return ProviderClass::kCloud;
  }
  return ProviderClass::kNeither;
}

bool is_cloud_video(const ProviderTable& providers, const GenJob& job) {
  return job.media == "video" && providers.of(EngineKind::kCloud).names(job.provider);
}

// Fails the row (errors ignored), puts its card into "failed" and sends the chunk.
boost::asio::awaitable<void> fail_job(const GenerationContext& ctx, const GenJob& job,
                                      std::string row_text, std::string chunk_text,
                                      bool update_canvas) {
  co_await on_blocking_pool(ctx, [&] {
    (void)mark_task_failed(*ctx.db, job.id, row_text);
    if (update_canvas) update_creative_graph_for_job(ctx, job, "failed", std::nullopt);
  });
  emit_error_chunk(ctx, job.id, chunk_text);
}

struct ActiveRow {
  TaskRow row;
  // Put back to running by this start: a failure to find its remote job returns it to failed as
  // it was, instead of replacing its real error.
  bool rearmed = false;
};

// Step 4: failed cloud video jobs of project threads are put back to running.
void rearm_failed_cloud_videos(db::Database& db, const ProviderTable& providers,
                               std::vector<ActiveRow>& active) {
  // A failed scan adds nothing, and recovery goes on with the rows already in `active`.
  auto rows = list_recoverable_generation_tasks(db);
  if (!rows) return;
  for (auto& row : *rows) {
    if (row.known_status() != RowStatus::kFailed) continue;
    auto job = parse_generation_job(row);
    if (!job || !is_cloud_video(providers, *job)) continue;
    auto changed = rearm_generation_task_by_turn_key(db, providers, *job);
    // Only rows that were really changed are added. The stored copy was read before the change, so
    // it still holds the failed status and the error that return_rearmed_task_to_failed needs.
    if (changed && *changed) active.push_back({std::move(row), true});
  }
}

// Settles one row in a fixed order: unknown provider, cloud video without a submit id, any other
// job without one, and finally the jobs that can be followed. A row that does not parse is left as
// it is.
boost::asio::awaitable<void> recover_one(const GenerationContext& ctx,
                                         const std::shared_ptr<RecoveryPeers>& peers,
                                         const ActiveRow& active) {
  auto parsed = parse_generation_job(active.row);
  if (!parsed) co_return;
  GenJob job = std::move(*parsed);
  worker_log()->info("恢复扫描：job={} provider={} status={} submit_id={}", job.id, job.provider,
                     job.status, debug_optional_text(job.submit_id));

  const ProviderClass cls = classify(*ctx.providers, job.provider);
  if (cls == ProviderClass::kNeither) {
    co_await fail_job(ctx, job, kCodexInterrupted, kCodexInterrupted, true);
    co_return;
  }
  // Without a turn key there is nothing to look the job up by, so such a video falls through to
  // the missing submit id case below.
  if (cls == ProviderClass::kCloud && job.media == "video" && !job.submit_id && job.turn_key) {
    auto found = co_await peers->find_cloud_job_by_key(job.id, *job.turn_key);
    // A lookup error and an answer of "none known" take the same path: neither gives an id to
    // follow.
    if (found && *found) {
      job.submit_id = **found;
      // Stores the found id before following the job, so that a further restart can skip the
      // lookup.
      co_await on_blocking_pool(ctx, [&] { (void)upsert_generation_job(*ctx.db, job); });
    } else if (active.rearmed) {
      co_await on_blocking_pool(ctx,
                                [&] { (void)return_rearmed_task_to_failed(*ctx.db, active.row); });
      co_return;
    } else {
      // The last argument leaves the canvas card alone, because the outcome at the cloud is still
      // unknown.
      co_await fail_job(ctx, job, kCloudVideoUnverified, kCloudVideoUnverified, false);
      co_return;
    }
  }
  if (!job.submit_id) {
    co_await fail_job(ctx, job, kNoSubmitIdRow, kNoSubmitIdChunk, true);
    co_return;
  }
  // A separate copy, since the job is moved into the task below.
  const std::string submit_id = *job.submit_id;
  if (ctx.providers->of(EngineKind::kCloud).names(job.provider)) {
    // The task owns the job, the id and a share of the peers, so it can outlive this coroutine and
    // the caller's loop.
    ctx.runtime->spawn([peers, job = std::move(job), submit_id]() mutable {
      return peers->run_cloud_job(std::move(job), submit_id);
    });
  } else {
    ctx.runtime->spawn([peers, job = std::move(job), submit_id]() mutable {
      return peers->resume_jimeng_job(std::move(job), submit_id);
    });
  }
}

}  // namespace

Result<std::vector<TaskRow>> list_recoverable_generation_tasks(db::Database& db) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM task_queue\n"
      "             WHERE kind='generation' AND project_id IS NOT NULL AND thread_id IS NOT NULL\n"
      "             ORDER BY created_at ASC,id ASC",
      kTaskColumns);
  auto conn = db.lock();
  return db::query_rows(conn, sql, map_task_row);
}

Result<std::map<TurnKey, std::vector<std::string>>> turn_assets_map(
    db::Database& db, const std::vector<TurnKey>& wanted) {
  const std::set<TurnKey> want(wanted.begin(), wanted.end());
  std::vector<TurnRecord> found;
  std::int64_t after = 0;
  for (;;) {
    std::vector<TurnRecord> slice;
    {
      // The lock lives only in this inner block; matching the slice against `want` happens after
      // it is released.
      auto conn = db.lock();
      slice = QV_TRY(db::query_rows(conn, kRecordSliceSql, map_record, after, kRecordSlice));
    }
    if (slice.empty()) break;
    after = slice.back().rowid;
    for (auto& r : slice) {
      if (r.job_id && r.turn_key && want.contains({*r.job_id, *r.turn_key})) {
        found.push_back(std::move(r));
      }
    }
    // A short slice is the last one. 4500 records give slices of 2000, 2000 and 500 and end here;
    // 4000 give two full slices and an empty third, which ends the loop above.
    if (static_cast<std::int64_t>(slice.size()) < kRecordSlice) break;
  }
  // Slices arrive in rowid order, so the order by time can only be made once all of them are read.
  std::sort(found.begin(), found.end(), [](const TurnRecord& a, const TurnRecord& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  });
  std::map<TurnKey, std::vector<std::string>> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (auto& r : found) {
    // Relies on the sort: records for A at time 5, B at 7 and A again at 9 give the list A, B.
    if (!seen.emplace(*r.job_id, *r.turn_key, r.asset_id).second) continue;
    out[{*r.job_id, *r.turn_key}].push_back(std::move(r.asset_id));
  }
  return out;
}

void emit_error_chunk(const GenerationContext& ctx, const std::string& job_id,
                      const std::string& message) {
  ctx.host->emit_event(core::events::kGenerationChunk,
                       nlohmann::json{{"job_id", job_id}, {"kind", "error"}, {"message", message}});
}

// Both arguments are taken by value so the coroutine owns them across its suspensions, whatever
// happens to the caller's copies.
boost::asio::awaitable<void> recover_generation_jobs(GenerationContext ctx,
                                                     std::shared_ptr<RecoveryPeers> peers) {
  co_await on_blocking_pool(ctx, [&] { repair_canvas_projections(*ctx.db); });

  // Must come before the re-arm. Listed afterwards, a row just put back to running would appear
  // here and be added a second time.
  auto listed = co_await on_blocking_pool(ctx, [&] { return list_active_tasks(*ctx.db); });
  if (!listed) {
    worker_log()->warn("启动恢复：list_running 失败: {}", format_app_error(listed.error()));
    co_return;
  }
  std::vector<ActiveRow> active;
  for (auto& row : *listed) active.push_back({std::move(row), false});
  // The block appends to `active` from a pool thread; awaiting it keeps this coroutine off the
  // list meanwhile.
  co_await on_blocking_pool(ctx,
                            [&] { rearm_failed_cloud_videos(*ctx.db, *ctx.providers, active); });
  worker_log()->info("启动恢复：list_running 扫到 {} 条未完成 job", active.size());

  for (const auto& a : active) co_await recover_one(ctx, peers, a);
}

}  // namespace qv::core::generation
