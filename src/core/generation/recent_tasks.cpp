#include "core/generation/recent_tasks.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/generation/gen_job.h"
#include "core/generation/task_queue.h"
#include "core/records/asset_lookups.h"
#include "db/row_read.h"
#include "support/json_write.h"
#include "support/log.h"

namespace qv::core::generation {

using assets::AssetWithCaption;
using records::resolve_assets_by_store_paths;
namespace {

using generation::GenJob;
using nlohmann::ordered_json;

constexpr std::int64_t kDefaultLimit = 30;
constexpr std::int64_t kMaxLimit = 100;
constexpr std::int64_t kRowsRead = 200;

// Passes over payloads the engine cannot read as JSON, which would otherwise fail the lookup of
// every job.
constexpr const char* kSessionOfJobSql =
    "SELECT json_extract(an.payload, '$.session_id') FROM analyses an JOIN assets a ON a.id = "
    "an.asset_id WHERE an.kind = 'generation_meta' AND CASE WHEN json_valid(an.payload) THEN "
    "json_extract(an.payload, '$.job_id') END = ?1 AND CASE WHEN json_valid(an.payload) THEN "
    "json_extract(an.payload, '$.session_id') END IS NOT NULL ORDER BY an.created_at DESC, an.id "
    "DESC LIMIT 1";

auto lg() { return log::logger("core::generation::recent_tasks"); }

bool kept(const generation::TaskRow& row, const GenJob& job) {
  if (job.internal_agent) return false;
  const auto status = row.known_status();
  if (status == generation::RowStatus::kDone || status == generation::RowStatus::kFailed) {
    return true;
  }
  return status == generation::RowStatus::kCancelled && job.media == "video";
}

// A job to be listed, with the row it came from.
struct KeptJob {
  generation::TaskRow row;
  GenJob job;
};

using History = Result<std::optional<GenerationSessionDetails>>;
// The history of the listed job at that position.
using HistoryOf = std::function<History(std::size_t, const GenJob&)>;

// The session the job's newest recorded result names, by the statement above.
Result<std::optional<std::string>> recorded_session_of_job(db::DbConn& conn, const GenJob& job) {
  // A session id that is not text fails the read like any other bad column.
  return db::query_first(
      conn, kSessionOfJobSql, [](const db::Statement& row) { return db::read_text(row, 0); },
      job.id);
}

// The job's session (its own, else the one its recorded results name) and that session's
// history, under one hold of the lock, each searching every generation record again.
History job_history_searched(db::Database& db, const GenJob& job,
                             const std::optional<std::filesystem::path>& annotations_folder) {
  auto conn = db.lock();
  std::optional<std::string> session = job.session_id;
  if (!session) {
    auto found = QV_TRY(recorded_session_of_job(conn, job));
    if (!found) return std::nullopt;
    session = std::move(*found);
  }
  return QV_TRY(generation_session_details(conn, *session, std::nullopt, annotations_folder));
}

// Every generation record with a session, oldest first as the session statement orders them,
// read once for all listed jobs: the records of each session, and for the jobs that name no
// session the session named by their newest record that names one.
struct RecordPass {
  std::unordered_map<std::string, std::vector<std::int64_t>> session_records;
  // Nothing where that session is not readable text: the job's own statement then tells why.
  std::unordered_map<std::string, std::optional<std::string>> job_sessions;
};

std::string_view text_bytes(const db::Statement& row, int col) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(row.raw(), col));
  return {data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(row.raw(), col))};
}

Result<RecordPass> read_record_pass(db::DbConn& conn,
                                    const std::unordered_set<std::string>& unnamed_jobs) {
  // The job's session is compared as its own statement does: a session that is not NULL, the
  // job id as text, payloads the engine cannot read as JSON passed over. Ascending order makes
  // the last match of a job its newest.
  static const std::string sql = fmt::format(
      "SELECT an.rowid, {0}, CASE WHEN json_valid(an.payload) THEN json_extract(an.payload, "
      "'$.job_id') END FROM analyses an JOIN assets a ON a.id = an.asset_id WHERE an.kind = "
      "'generation_meta' AND {0} IS NOT NULL ORDER BY an.created_at ASC, an.id ASC",
      kRecordSessionExpr);
  RecordPass pass;
  auto st = QV_TRY(conn.prepare_cached(sql));
  while (QV_TRY(st.step())) {
    const std::int64_t rowid = st.get_i64(0);
    // Only a text equals the session asked for.
    if (sqlite3_column_type(st.raw(), 1) == SQLITE_TEXT) {
      pass.session_records[std::string(text_bytes(st, 1))].push_back(rowid);
    }
    if (unnamed_jobs.empty() || sqlite3_column_type(st.raw(), 2) != SQLITE_TEXT) continue;
    const std::string job(text_bytes(st, 2));
    if (!unnamed_jobs.contains(job)) continue;
    auto session = db::read_text(st, 1);
    pass.job_sessions.insert_or_assign(
        job, session ? std::optional<std::string>(std::move(*session)) : std::nullopt);
  }
  return pass;
}

Result<std::vector<AssetWithCaption>> resolve_in_order(
    db::Database& db, const std::vector<std::string>& paths,
    const std::optional<std::filesystem::path>& annotations_folder) {
  std::vector<AssetWithCaption> out;
  if (paths.empty()) return out;
  auto conn = db.lock();
  const auto found =
      QV_TRY(resolve_assets_by_store_paths(conn, paths, std::nullopt, annotations_folder));
  for (const auto& path : paths) {
    if (auto it = found.find(path); it != found.end()) out.push_back(it->second);
  }
  return out;
}

// The jobs to list, newest first, at most the wanted count.
Result<std::vector<KeptJob>> kept_jobs(db::Database& db, std::optional<std::int64_t> limit) {
  const auto wanted = static_cast<std::size_t>(
      std::clamp(limit.value_or(kDefaultLimit), std::int64_t{1}, kMaxLimit));
  static const std::string rows_sql = fmt::format(
      "SELECT {} FROM task_queue ORDER BY created_at DESC LIMIT ?1", generation::kTaskColumns);
  std::vector<generation::TaskRow> rows;
  {
    auto conn = db.lock();
    rows = QV_TRY(db::query_rows(conn, rows_sql, generation::map_task_row, kRowsRead));
  }
  std::vector<KeptJob> out;
  for (auto& row : rows) {
    if (out.size() >= wanted) break;
    auto parsed = generation::parse_generation_job(row);
    if (!parsed || !kept(row, *parsed)) continue;
    out.push_back({std::move(row), std::move(*parsed)});
  }
  return out;
}

Result<std::vector<RecentGenSession>> assemble(
    db::Database& db, const std::vector<KeptJob>& jobs, const HistoryOf& history_of,
    const std::optional<std::filesystem::path>& annotations_folder) {
  std::vector<RecentGenSession> out;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& [row, job] = jobs[i];
    RecentGenSession s;
    s.session_id = job.session_id;
    auto history = history_of(i, job);
    if (!history) {
      lg()->warn("recent_gen_sessions: history for {} failed: {}", job.id,
                 format_app_error(history.error()));
    } else if (*history) {
      s.session_id = std::move((*history)->session_id);
      s.turns = std::move((*history)->turns);
      s.ref_assets = std::move((*history)->references);
    }
    if (job.media == "video") {
      s.ref_assets = QV_TRY(resolve_in_order(db, job.references, annotations_folder));
    }

    s.id = job.id;
    s.media = job.media;
    s.video_options = job.video_options;
    s.submit_id = job.submit_id;
    s.provider = job.provider;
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

}  // namespace

Result<std::vector<RecentGenSession>> list_recent_tasks(
    db::Database& db, std::optional<std::int64_t> limit,
    const std::optional<std::filesystem::path>& annotations_folder) {
  const auto jobs = QV_TRY(kept_jobs(db, limit));
  if (jobs.empty()) return std::vector<RecentGenSession>{};

  std::unordered_set<std::string> unnamed;
  for (const auto& k : jobs) {
    if (!k.job.session_id) unnamed.insert(k.job.id);
  }
  Result<RecordPass> pass = [&] {
    auto conn = db.lock();
    return read_record_pass(conn, unnamed);
  }();

  // Each job's session first, so that the histories can be built together.
  using SessionOf = Result<std::optional<std::string>>;
  // By position: two rows may carry the same job id.
  std::vector<SessionOf> session_of;
  std::map<std::string, std::vector<std::int64_t>> wanted;
  for (const auto& [row, job] : jobs) {
    SessionOf session = job.session_id;
    if (!pass) {
      session = fail(pass.error());
    } else if (!job.session_id) {
      auto it = pass->job_sessions.find(job.id);
      if (it == pass->job_sessions.end()) {
        session = std::nullopt;
      } else if (it->second) {
        session = *it->second;
      } else {
        auto conn = db.lock();
        session = recorded_session_of_job(conn, job);
      }
    }
    if (session && *session && !wanted.contains(**session)) {
      auto records = pass->session_records.find(**session);
      wanted.emplace(**session, records == pass->session_records.end()
                                    ? std::vector<std::int64_t>{}
                                    : std::move(records->second));
    }
    session_of.push_back(std::move(session));
  }
  const auto histories = session_details_from_records(db, wanted, annotations_folder);

  const HistoryOf history_of = [&](std::size_t i, const GenJob&) -> History {
    const SessionOf& session = session_of[i];
    if (!session) return fail(session.error());
    if (!*session) return std::nullopt;
    const Result<GenerationSessionDetails>& details = histories.at(**session);
    if (!details) return fail(details.error());
    return *details;
  };
  return assemble(db, jobs, history_of, annotations_folder);
}

namespace detail {

Result<std::vector<RecentGenSession>> list_recent_tasks_searching_per_job(
    db::Database& db, std::optional<std::int64_t> limit,
    const std::optional<std::filesystem::path>& annotations_folder) {
  const auto jobs = QV_TRY(kept_jobs(db, limit));
  const HistoryOf history_of = [&](std::size_t, const GenJob& job) {
    return job_history_searched(db, job, annotations_folder);
  };
  return assemble(db, jobs, history_of, annotations_folder);
}

}  // namespace detail

ordered_json recent_gen_sessions_json(const std::vector<RecentGenSession>& sessions) {
  return json::write_json(sessions);
}

}  // namespace qv::core::generation
