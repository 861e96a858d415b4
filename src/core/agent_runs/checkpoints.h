// The two facts a run's snapshot keeps beside the cloud's reply: the canvas launch that made the
// run (`_quorvelleProjectAgentLaunchV1`) and the completed ingest (`_quorvelleAgentIngestV1`),
// with the merge that decides what survives when a new version of a run is stored over the old.
// Pure; refusals are plain (Other) errors.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/agent_runs/run_record.h"
#include "core/canvas/agent_launch.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

inline constexpr std::string_view kAgentIngestSnapshotKey = "_quorvelleAgentIngestV1";

// Exactly `succeeded`, `failed` and `cancelled`.
bool is_terminal_status(std::string_view status);

// The launch input of the snapshot, or nothing when it is missing or unreadable (an unknown
// member included). Never fails.
std::optional<canvas::ProjectAgentLaunchInput> read_project_agent_launch(
    const nlohmann::json& snapshot);
// Sets the launch checkpoint; "Agent snapshot must be a JSON object" when it is not one.
Result<void> write_project_agent_launch(nlohmann::json& snapshot,
                                        const canvas::ProjectAgentLaunchInput& input);
// The record's owner columns must match its readable launch checkpoint.
Result<void> validate_project_agent_launch(const CloudAgentRunRecord& run);
// Identity (run, conversation, skill) and owner (project, thread, launch) of `a` and `b` agree.
Result<void> check_cloud_agent_run_identity(const CloudAgentRunRecord& a,
                                            const CloudAgentRunRecord& b);

// The record's feedback action, else the snapshot's /run/result_feedback_action text.
std::optional<std::string> effective_feedback_action(const CloudAgentRunRecord& run);
// Status `succeeded` and feedback `accept`.
bool is_accepted_success(const CloudAgentRunRecord& run);
// At least one visible artifact and each has a non-null `downloaded_at`.
bool all_visible_artifacts_downloaded(const CloudAgentRunRecord& run);

// "runId:" + the sorted, deduplicated "id:sha256" of the visible artifacts joined by "|";
// nothing without visible artifacts or when one has no sha256.
std::optional<std::string> compute_agent_ingest_fingerprint(const CloudAgentRunRecord& run);
// Whether `checkpoint` is a complete ingest checkpoint that still holds for `run`.
bool read_agent_ingest_checkpoint(const CloudAgentRunRecord& run, const nlohmann::json& checkpoint);

// `incoming` stored over `stored`: a stored terminal status stays, identity columns come from
// the stored row, download marks survive, the launch checkpoint is written again and a stored
// ingest checkpoint is kept only while it stays valid. The result carries no stored text.
Result<CloudAgentRunRecord> merge_agent_ingest_checkpoint(const CloudAgentRunRecord& stored,
                                                          const CloudAgentRunRecord& incoming);

}  // namespace qv::core::agent_runs
