// The stored runs, newest first, read in one query; and the two repairs a listing makes on the
// way (the canvas projection and the ingest checkpoint), each taking the lock by itself.
#pragma once

#include <cstdint>
#include <vector>

#include "core/agent_runs/run_record.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

// At most `limit` runs by `created_at` then row id, both descending.
Result<std::vector<CloudAgentRunRecord>> list_cloud_agent_runs(db::Database& db,
                                                               std::int64_t limit);

// Redraws runs whose prompt card is gone (from the launch checkpoint) and writes missing or
// stale ingest checkpoints; each failure is one warning naming the run. Never fails.
void recover_listed_agent_runs(db::Database& db, std::vector<CloudAgentRunRecord>& runs);

// The reply of the run list: at most `limit` runs as list_cloud_agent_runs reads them, after
// recover_listed_agent_runs, written by write_stored_cloud_agent_runs; the same text. A stored
// snapshot is parsed only for a run that recovery may change (one on a canvas, or a succeeded run
// with a final picture); any other goes out as stored once its text is checked to be a JSON
// object. Fails only when the read or the writing does.
Result<std::string> list_cloud_agent_runs_text(db::Database& db, std::int64_t limit);

}  // namespace qv::core::agent_runs
