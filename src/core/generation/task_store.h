// Writing generation jobs as `task_queue` rows and reading the unfinished ones. The table only
// records jobs: nothing here claims, polls or retries a row. Every operation takes the database
// lock for its own work and releases it before it returns; only the upsert runs more than one
// statement, inside one transaction.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/generation/gen_job.h"
#include "core/generation/task_queue.h"
#include "core/provider_traits.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::generation {

// The row status a job status is stored under: "done", "failed", "queued" as they are;
// "submitting" as "queued"; "cancelled" and "cancelled_local" as "cancelled"; anything else
// (the active statuses and texts nobody knows) as "running".
RowStatus row_status_for_job_status(std::optional<JobStatus> job_status);
std::string_view row_status_for_job_status(std::string_view job_status);

// True for the statuses of a job that is still under way: "queued", "running", "submitting",
// "querying", "downloading", "ingesting".
bool is_active_job_status(std::optional<JobStatus> job_status);

// One entry of the job list the generation panel shows: the job's record, written with the
// list's keys in the list's order, and whether the job is still under way.
struct GenJobListEntry : GenJob {
  bool running = false;

  friend bool operator==(const GenJobListEntry&, const GenJobListEntry&) = default;

  using R = GenJobListEntry;
  // The members in the order the job list reply writes them.
  static constexpr auto json_record = json::record(
      {.name = "GenJobListEntry"}, json::field("id", &R::id), json::field("media", &R::media),
      json::field("video_options", &R::video_options), json::field("provider", &R::provider),
      json::field("status", &R::status), json::field("prompt", &R::prompt),
      json::field("applied_prompt", &R::applied_prompt), json::field("submit_id", &R::submit_id),
      json::field("session_id", &R::session_id),
      json::field("conversation_id", &R::conversation_id), json::field("thread_id", &R::thread_id),
      json::field("creative_session_id", &R::creative_session_id),
      json::field("turn_key", &R::turn_key), json::field("parent_node_id", &R::parent_node_id),
      json::field("parent_asset_path", &R::parent_asset_path),
      json::field("creative_relation", &R::creative_relation),
      json::field("project_id", &R::project_id), json::field("ratio", &R::ratio),
      json::field("visual_profile", &R::visual_profile), json::field("references", &R::references),
      json::field("reference_node_ids", &R::reference_node_ids),
      json::field("created_at", &R::created_at), json::field("running", &R::running));
};

// Rows in "queued" or "running", of every kind, oldest first.
Result<std::vector<TaskRow>> list_active_tasks(db::Database& db);

// The list entries of the rows that hold a generation job no agent started, in row order; other
// rows and unreadable payloads are skipped. No database access.
std::vector<GenJobListEntry> collect_active_generation_jobs(const std::vector<TaskRow>& rows);

// The job list reply: a JSON array of the entries, each written as its record. The same text
// `write_json_text` gives, without the tree of values.
std::string gen_job_list_json(const std::vector<GenJobListEntry>& entries);

// Writes the job as its row (insert or update) and returns its id. The payload is written whole;
// `error` is cleared; `kind`, `created_at` and the attempt counters keep their stored values.
// A row whose project or thread differs from the job's (absent against present counts) is left
// alone and the call fails with Other "generation job <id> owner cannot change from (...) to
// (...)".
Result<std::string> upsert_generation_job(db::Database& db, const GenJob& job);
Result<std::string> upsert_generation_job(db::DbConn& conn, const GenJob& job);

// Marks change only the row's status, finish time (now) and, for failed, its error; the payload
// stays as it was. A missing row is no error. The `DbConn` forms run on a connection the caller
// holds.
Result<void> mark_task_done(db::Database& db, std::string_view id);
Result<void> mark_task_done(db::DbConn& conn, std::string_view id);
Result<void> mark_task_failed(db::Database& db, std::string_view id, std::string_view error);
Result<void> mark_task_failed(db::DbConn& conn, std::string_view id, std::string_view error);
Result<void> mark_task_cancelled(db::Database& db, std::string_view id);
Result<void> mark_task_cancelled(db::DbConn& conn, std::string_view id);

// Puts the failed or cancelled row of a cloud video job whose stored turn key equals the job's
// back to running, without touching its payload. True when exactly one row changed. A job that
// is not a cloud video job with a turn key fails with Other "待取回的云视频任务无效" before any
// database access.
Result<bool> rearm_generation_task_by_turn_key(db::Database& db, const ProviderTable& providers,
                                               const GenJob& job);

// Writes the job as the new payload of its failed or cancelled Dreamina video row whose stored
// submit id equals the job's, and puts the row back to running. True when exactly one row
// changed. A job that is not a video job recorded under Dreamina's id with a submit id fails with
// Other "待取回的视频任务无效", and one whose submit id fails check_submit_id fails with its
// error, before any database access.
Result<bool> rearm_generation_task_by_submit_id(db::Database& db, const ProviderTable& providers,
                                                const GenJob& job);

// Records the job of a retrieved orphan (no project, no thread) as its row, unless a row of that
// id is queued, running or done: one statement, so that of two retrievals of the same task only
// one claims it. True when the row was written. A job without a submit id that passes
// check_submit_id fails with its error before any database access.
Result<bool> claim_orphan_generation_job(db::Database& db, const GenJob& job);

// Returns a row that a re-arm put back to running to failed with the error and finish time it
// had before (`before` as read then). Only a row still "running" changes.
Result<void> return_rearmed_task_to_failed(db::Database& db, const TaskRow& before);

// Deletes the row when it is done, failed or cancelled; any other row stays. Never reports
// whether a row went.
Result<void> delete_finished_task(db::Database& db, std::string_view id);

// "None", or "Some(" + the text quoted with JSON escapes + ")": how an optional text appears in
// the owner-change message and in the recovery log.
std::string debug_optional_text(const std::optional<std::string>& value);

}  // namespace qv::core::generation
