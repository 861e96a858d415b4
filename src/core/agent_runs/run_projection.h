// A stored cloud Agent run kept in step on its canvas: one Agent card beside the launch's prompt
// card, the thread that owns the run, the run's status on the prompt card, and, once the run
// has a final picture, that picture as an artifact card of the Agent card.
#pragma once

#include <string>
#include <string_view>

#include "core/agent_runs/run_record.h"
#include "core/canvas/payloads.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

// Runs without a project, a thread or a launch id are not drawn (success). Otherwise the run is
// placed (place_agent_run) and then its final asset, when it still exists, is linked to the
// project and placed as the picked artifact. NotFound "agent prompt <id>" when the launch's
// prompt card is gone. Takes the database lock itself, step by step.
Result<void> project_agent_run(db::Database& db, const CloudAgentRunRecord& run);

// The placement itself, in one transaction: the thread link, the Agent card with `payload`
// (its run id names the card; trimmed to the node payload limit), the edge from the prompt card,
// and the run's status on the prompt card. A card that exists keeps its place; only its payload
// changes.
Result<void> place_agent_run(db::Database& db, std::string_view project_id,
                             std::string_view thread_id, std::string_view launch_id,
                             const canvas::AgentGroupNodePayloadV1& payload);

// Marks the launch's prompt card "failed" without a transaction or a touch. False when the
// card is not there; NotFound "creative thread <id>" when the thread is missing.
Result<bool> mark_agent_prompt_failed(db::Database& db, std::string_view thread_id,
                                      std::string_view launch_id);

}  // namespace qv::core::agent_runs
