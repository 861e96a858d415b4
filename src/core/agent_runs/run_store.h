// The write side of `cloud_agent_runs`: the unconditional snapshot update, insert-or-merge, the
// cancel marking of a failed start, and the run as the pages receive it.
#pragma once

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/agent_runs/run_record.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

// Compact JSON with the keys sorted at every depth; the form of every stored snapshot.
std::string serialize_snapshot(const nlohmann::json& snapshot);

// UPDATE of status, snapshot, feedback, final asset and updated time by run id; the caller
// holds the lock (and a transaction where needed).
Result<void> store_cloud_agent_snapshot(db::DbConn& conn, const CloudAgentRunRecord& run);

// Inserts the run or merges it into the stored row in one immediate transaction, then projects
// it onto its canvas (whose failure is returned with the row committed). Locks by itself.
Result<CloudAgentRunRecord> upsert_cloud_agent_run(db::Database& db,
                                                   const CloudAgentRunRecord& run);

// Called with a run that may have changed, to tell the pages.
using RunAnnouncer = std::function<void(const CloudAgentRunRecord&)>;

// After a cleanup `cancel`: status `cancelled` when the reply's top-level `status` is exactly
// that, else `cancel_requested`, in the record and its snapshot's `run`; stored through the
// upsert (whose failure is dropped) and announced.
void request_cloud_agent_cancel(db::Database& db, const RunAnnouncer& announce,
                                CloudAgentRunRecord& run,
                                const std::optional<nlohmann::json>& cancel_reply);

// The run JSON: 14 members in order, absent values as null.
nlohmann::ordered_json serialize_cloud_agent_run(const CloudAgentRunRecord& run);
// The text of that JSON for records as read from the table and not changed since (a listing),
// one run or an array of them: the snapshot, a run's largest member, goes out as its stored text
// instead of being parsed and written again.
// The writer's error text when a member is not valid UTF-8.
std::expected<std::string, std::string> write_stored_cloud_agent_run(
    const CloudAgentRunRecord& run);
std::expected<std::string, std::string> write_stored_cloud_agent_runs(
    const std::vector<CloudAgentRunRecord>& runs);

// {projectId, runId, status, threadId} for a run with a project and a thread; else nothing.
std::optional<nlohmann::json> run_change_payload(const CloudAgentRunRecord& run);

}  // namespace qv::core::agent_runs
