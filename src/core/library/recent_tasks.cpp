/*
 * Builds the list of recent generation jobs from the newest task_queue rows, joining each kept job
 * with the turns and reference assets of its session. list_recent_tasks reads the rows under one
 * lock and lets it go before the per-row work, since job_history and resolve_in_order each take
 * the lock themselves. Filtering happens after the read, in kept, so the row count read is larger
 * than the largest list. recent_gen_sessions_json then turns the finished list into JSON without
 * touching the database.
 */
#include "core/library/recent_tasks.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/generation/gen_job.h"
#include "core/generation/task_queue.h"
#include "core/library/asset_lookups.h"
#include "db/row_read.h"
#include "support/json_write.h"
#include "support/log.h"

namespace qv::core::library {
namespace {

using generation::GenJob;
using nlohmann::ordered_json;

constexpr std::int64_t kDefaultLimit = 30;
constexpr std::int64_t kMaxLimit = 100;
// Twice kMaxLimit, to leave room for rows that are filtered out. It is also a ceiling: if 120 of
// the 200 newest rows are dropped, a request for 100 yields 80.
constexpr std::int64_t kRowsRead = 200;

// Passes over payloads the engine cannot read as JSON, which would otherwise fail the lookup of
// every job.
constexpr const char* kSessionOfJobSql =
    "SELECT json_extract(an.payload, '$.session_id') FROM analyses an JOIN assets a ON a.id = "
    "an.asset_id WHERE an.kind = 'generation_meta' AND CASE WHEN json_valid(an.payload) THEN "
    "json_extract(an.payload, '$.job_id') END = ?1 AND CASE WHEN json_valid(an.payload) THEN "
    "json_extract(an.payload, '$.session_id') END IS NOT NULL ORDER BY an.created_at DESC, an.id "
    "DESC LIMIT 1";

auto lg() { return log::logger("core::library::recent_tasks"); }

// Lets through finished jobs that no internal agent started. A cancelled job stays only when its
// medium is video; a row in any other state, such as one still waiting, is left out.
bool kept(const generation::TaskRow& row, const GenJob& job) {
  if (job.internal_agent) return false;
  if (row.status == "done" || row.status == "failed") return true;
  return row.status == "cancelled" && job.media == "video";
}

// The job's session (its own, else the one its recorded results name) and that session's
// history, under one hold of the lock. Nothing when no session is known.
Result<std::optional<GenerationSessionDetails>> job_history(
    db::Database& db, const GenJob& job,
    const std::optional<std::filesystem::path>& annotations_folder) {
  auto conn = db.lock();
  // The job's own session id wins; the query over recorded results runs only when the job has
  // none.
  std::optional<std::string> session = job.session_id;
  if (!session) {
    // A session id that is not text fails the read like any other bad column.
    auto found = QV_TRY(db::query_first(
        conn, kSessionOfJobSql, [](const db::Statement& row) { return db::read_text(row, 0); },
        job.id));
    if (!found) return std::nullopt;
    session = std::move(*found);
  }
  return QV_TRY(generation_session_details(conn, *session, std::nullopt, annotations_folder));
}

// The lookup gives a map, so the walk over `paths` restores their order. A path without an asset
// is skipped and a repeated path yields its asset again, so positions in the result need not match
// those in `paths`.
Result<std::vector<AssetWithCaption>> resolve_in_order(
    db::Database& db, const std::vector<std::string>& paths,
    const std::optional<std::filesystem::path>& annotations_folder) {
  std::vector<AssetWithCaption> out;
  // Returns before the lock is taken, so a job without references costs no database work.
  if (paths.empty()) return out;
  auto conn = db.lock();
  const auto found =
      QV_TRY(resolve_assets_by_store_paths(conn, paths, std::nullopt, annotations_folder));
  for (const auto& path : paths) {
    if (auto it = found.find(path); it != found.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace

Result<std::vector<RecentGenSession>> list_recent_tasks(
    db::Database& db, std::optional<std::int64_t> limit,
    const std::optional<std::filesystem::path>& annotations_folder) {
  // No limit gives 30, 0 or -5 gives 1, and 500 gives 100. Clamping comes before the cast because
  // a negative number would turn into a huge size_t.
  const auto wanted = static_cast<std::size_t>(
      std::clamp(limit.value_or(kDefaultLimit), std::int64_t{1}, kMaxLimit));
  static const std::string rows_sql = fmt::format(
      "SELECT {} FROM task_queue ORDER BY created_at DESC LIMIT ?1", generation::kTaskColumns);
  std::vector<generation::TaskRow> rows;
  {
    // The block ends this hold of the lock before the loop below, where the helpers lock again.
    auto conn = db.lock();
    rows = QV_TRY(db::query_rows(conn, rows_sql, generation::map_task_row, kRowsRead));
  }

  std::vector<RecentGenSession> out;
  for (const auto& row : rows) {
    // Tested before the row is parsed, so no history is looked up for entries beyond the wanted
    // count.
    if (out.size() >= wanted) break;
    const auto parsed = generation::parse_generation_job(row);
    // A row whose job does not parse is passed over and does not fail the list.
    if (!parsed || !kept(row, *parsed)) continue;
    const GenJob& job = *parsed;

    RecentGenSession s;
    // Set before the history lookup, so the job's own id remains when that lookup fails or finds
    // no session.
    s.session_id = job.session_id;
    auto history = job_history(db, job, annotations_folder);
    // A failed history costs this entry only its turns and session references; the job itself is
    // still listed.
    if (!history) {
      lg()->warn("recent_gen_sessions: history for {} failed: {}", job.id,
                 format_app_error(history.error()));
    } else if (*history) {
      // For a job without a session id of its own, this fills in the one found through its
      // recorded results.
      s.session_id = std::move((*history)->session_id);
      s.turns = std::move((*history)->turns);
      s.ref_assets = std::move((*history)->references);
    }
    // A video shows the assets of its own references, replacing those the session history gave.
    // Unlike a failed history, an error here fails the whole call.
    if (job.media == "video") {
      s.ref_assets = QV_TRY(resolve_in_order(db, job.references, annotations_folder));
    }

    s.id = job.id;
    s.media = job.media;
    s.video_options = job.video_options;
    s.submit_id = job.submit_id;
    s.provider = job.provider;
    // Status and error are taken from the queue row, while the other fields copied here come from
    // the parsed job.
    s.status = row.status;
    s.prompt = job.prompt;
    s.error = row.error;
    s.conversation_id = job.conversation_id;
    s.thread_id = job.thread_id;
    s.creative_session_id = job.creative_session_id;
    s.turn_key = job.turn_key;
    s.project_id = job.project_id;
    s.ratio = job.ratio;
    s.visual_profile = job.visual_profile;
    s.references = job.references;
    s.reference_node_ids = job.reference_node_ids;
    s.created_at = job.created_at;
    out.push_back(std::move(s));
  }
  return out;
}

// ordered_json keeps insertion order, so the order of these statements is the key order in the
// output.
ordered_json recent_gen_sessions_json(const std::vector<RecentGenSession>& sessions) {
  ordered_json list = ordered_json::array();
  for (const auto& s : sessions) {
    ordered_json o = ordered_json::object();
    o["id"] = s.id;
    o["media"] = s.media;
    o["video_options"] = json::write_json(s.video_options);
    o["submit_id"] = json::write_json(s.submit_id);
    o["provider"] = s.provider;
    o["status"] = s.status;
    o["prompt"] = s.prompt;
    o["error"] = json::write_json(s.error);
    o["session_id"] = json::write_json(s.session_id);
    o["conversation_id"] = json::write_json(s.conversation_id);
    o["thread_id"] = json::write_json(s.thread_id);
    o["creative_session_id"] = json::write_json(s.creative_session_id);
    o["turn_key"] = json::write_json(s.turn_key);
    o["project_id"] = json::write_json(s.project_id);
    o["ratio"] = json::write_json(s.ratio);
    // Both arms must have one type, hence the explicit ordered_json around the null.
    o["visual_profile"] =
        s.visual_profile ? visual_profile::capsule_json(*s.visual_profile) : ordered_json(nullptr);
    o["references"] = json::write_json(s.references);
    o["reference_node_ids"] = json::write_json(s.reference_node_ids);
    o["created_at"] = s.created_at;
    serialize_session_turns(o, s.turns);
    write_asset_list_field(o, "ref_assets", s.ref_assets);
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace qv::core::library
