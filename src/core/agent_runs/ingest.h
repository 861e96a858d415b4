// An accepted run's pictures brought into the library: each visible artifact downloaded and
// verified, made an asset (or the asset an earlier call made found again by its cache path),
// added to the run's project, placed in the run's agent group and acknowledged; one of them is
// the run's final asset. The second refresh records the ingest checkpoint that marks the run
// complete. Both commands are safe to repeat, and calls for one run are served one at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "core/agent_runs/agent_run_function.h"
#include "core/agent_runs/run_record.h"
#include "core/agent_runs/unified_start.h"
#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/keyed_locks.h"

namespace qv::core::agent_runs {

inline constexpr std::string_view kAgentAssetSource = "quorvelle-agent";

struct IngestPeers {
  AgentRunFunction& cloud;
  AgentEventSink emit;
  assets::LibraryPaths paths;
  // The data folder new assets go to (none: a bare library).
  file_workspace::FileWorkspaceState* data_folder = nullptr;
  // One ingest per run at a time; none leaves calls unserialised.
  KeyedAsyncLocks* run_locks = nullptr;
};

// Every visible artifact in list order, reused assets included.
boost::asio::awaitable<Result<std::vector<assets::Asset>>> ingest_cloud_agent_artifacts(
    db::Database& db, IngestPeers peers, std::string run_id);

// One named artifact as the run's final picture; once a final asset is set it is returned as is.
// The card goes to the artifact's place in the visible list, or after the list's end when the
// list does not hold it.
boost::asio::awaitable<Result<assets::Asset>> ingest_cloud_agent_final(db::Database& db,
                                                                       IngestPeers peers,
                                                                       std::string run_id,
                                                                       std::string artifact_id);

// Records `asset_id` as the run's final asset (never replacing another) in one immediate
// transaction, then draws the run; the row as stored.
Result<CloudAgentRunRecord> link_agent_final_asset(db::Database& db, const CloudAgentRunRecord& run,
                                                   const std::string& asset_id);

}  // namespace qv::core::agent_runs
