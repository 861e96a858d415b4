// A generation turn drawn onto its project's canvas under stable ids made from the job id and
// turn key: the prompt card with the turn's state, its reference cards with input edges, the
// parent card it continues, and later its outputs. Safe to run again for the same turn (after a
// restart): a replay finds and reuses what an earlier run wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/canvas/creative_relation.h"
#include "core/canvas/payloads.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::canvas {

struct GenerationProjectionRequest {
  std::string project_id;
  std::string thread_id;
  std::string generation_conversation_id;
  std::string job_id;
  std::string turn_key;
  std::string prompt;
  std::optional<std::string> applied_prompt;
  std::optional<std::string> provider;
  std::vector<std::string> references;                         // store paths, request order
  std::vector<std::optional<std::string>> reference_node_ids;  // aligned with references
  std::optional<std::string> provider_session_id;
  std::optional<std::string> ratio;
  std::optional<VisualProfileRefV1> visual_profile;
  std::optional<std::string> parent_node_id;
  std::optional<std::string> parent_asset_path;
  std::optional<std::string> anchor_node_id;
  std::optional<CreativeRelation> creative_relation;
};

struct GenerationProjectionResult {
  std::string prompt_node_id;
  std::vector<std::string> reference_node_ids;
  std::optional<std::string> parent_node_id;
};

// Writes the whole graph of the turn in one transaction, or nothing. Takes the database lock;
// the `DbConn` form runs on the caller's connection (a savepoint inside its transaction).
Result<GenerationProjectionResult> project_generation_onto_canvas(
    db::Database& db, const GenerationProjectionRequest& request);
Result<GenerationProjectionResult> project_generation_onto_canvas(
    db::DbConn& conn, const GenerationProjectionRequest& request);

// One output card per asset in a row to the right of the prompt card, each joined by a produced
// edge; the prompt card becomes "done". Returns the output card ids in the order given. Takes
// the database lock, or runs on the caller's connection.
Result<std::vector<std::string>> project_generation_outputs(
    db::Database& db, const std::string& project_id, const std::string& thread_id,
    const std::string& job_id, const std::string& turn_key,
    const std::optional<std::string>& provider_session_id,
    const std::vector<assets::Asset>& outputs);
Result<std::vector<std::string>> project_generation_outputs(
    db::DbConn& conn, const std::string& project_id, const std::string& thread_id,
    const std::string& job_id, const std::string& turn_key,
    const std::optional<std::string>& provider_session_id,
    const std::vector<assets::Asset>& outputs);

// The outputs of a run that keeps no generation job (an OpenAI-compatible API, a local ComfyUI),
// for the card the run was started from. With a run key the cards and edges take ids made from
// it, so placing the same run again (a second window, a repeated status call) adds nothing.
struct CardOutputs {
  std::string project_id;
  std::string source_node_id;
  // In the order the run gave them; an id named twice gets two cards, an unknown one none.
  std::vector<std::string> asset_ids;
  std::optional<std::string> run_key;
};

// One output card per asset in the row the turn outputs use, to the right of the source card,
// each moved to the nearest spot where it covers no visible card, joined to it by a produced edge.
// Returns the output card ids in the order given; none when the source card is no longer on that
// canvas or is outside every thread. Takes the database lock.
Result<std::vector<std::string>> place_card_outputs(db::Database& db, const CardOutputs& request);

// Sets the prompt card's status (and provider session id when given). False when the turn has no
// prompt card in that project and thread. Takes the database lock.
Result<bool> set_generation_prompt_status(db::Database& db, const std::string& project_id,
                                          const std::string& thread_id, const std::string& job_id,
                                          const std::string& turn_key, const std::string& status,
                                          const std::optional<std::string>& provider_session_id);
Result<bool> set_generation_prompt_status(db::DbConn& conn, const std::string& project_id,
                                          const std::string& thread_id, const std::string& job_id,
                                          const std::string& turn_key, const std::string& status,
                                          const std::optional<std::string>& provider_session_id);

}  // namespace qv::core::canvas
