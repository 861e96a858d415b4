// An ingested artifact of a run placed into the run's agent group on the canvas: one asset card
// per artifact in a row right of the group, its edge from the group, and the mapping row that
// ties artifact, asset and card together for good.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/assets/asset.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::agent_runs {

// Artifact roles that stand for a run's result: a final card joined by a produced edge. Every
// other role gives an intermediate card joined by an agent_step edge.
bool is_final_artifact_role(std::string_view role);

// Places the artifact at `index` of the run's visible list and returns its card id. Two
// transactions, each under its own hold of the lock: the card, edge and touches first, then
// ("BEGIN IMMEDIATE") the mapping row, which may only ever fill what was cleared.
Result<std::string> project_agent_artifacts(db::Database& db, std::string_view run_id,
                                            std::string_view artifact_id, std::string_view role,
                                            std::int64_t index, const assets::Asset& asset);
// The same, with the mapping row kept under `mapping_id` rather than the artifact id, which the
// mapping table holds unique over all runs; the card, its edge and payload keep `artifact_id`.
Result<std::string> project_agent_artifacts(db::Database& db, std::string_view run_id,
                                            std::string_view artifact_id, std::string_view role,
                                            std::int64_t index, const assets::Asset& asset,
                                            std::string_view mapping_id);

}  // namespace qv::core::agent_runs
