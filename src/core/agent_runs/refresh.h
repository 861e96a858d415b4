// Bringing a stored run up to date: `get` from the cloud, merged into the stored row with a
// compare-and-set write (several commands refresh one run at once), then the canvas projection
// and the ingest checkpoint once the run's result is wholly in the library and on its thread.
// No database lock is held across a call to the cloud.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/agent_runs/agent_run_function.h"
#include "core/agent_runs/run_record.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

// One or two `get` calls; a stored terminal status is never replaced by another. The refreshed
// (or, after a lost race, the other writer's) row, projected.
boost::asio::awaitable<Result<CloudAgentRunRecord>> refresh_cloud_agent_run(db::Database& db,
                                                                            AgentRunFunction& cloud,
                                                                            std::string run_id);

// Canvas projection, then the checkpoint recovery; the row as stored afterwards.
Result<CloudAgentRunRecord> project_cloud_agent_run(db::Database& db,
                                                    const CloudAgentRunRecord& run);

// Writes the ingest checkpoint when the stored run is an accepted success with a final asset
// whose visible artifacts are all downloaded and placed on its thread; returns the stored row.
Result<CloudAgentRunRecord> recover_agent_ingest_checkpoint(db::Database& db,
                                                            const CloudAgentRunRecord& run);

// Every visible artifact is mapped to a library asset of the run's project and to a node on its
// thread; false without a project or a thread.
Result<bool> all_visible_artifacts_placed(db::DbConn& conn, const CloudAgentRunRecord& run);

}  // namespace qv::core::agent_runs
