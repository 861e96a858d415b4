// Ids that the back-fill derives from database content alone, so that a repeated run meets its
// own rows: the hashed ids of default jobs, turns, threads and agent launches, and the canvas
// node ids (node keys) that applying one source can create.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/marlinfold/sources.h"

namespace qv::core::marlinfold {

// "history-" + prefix + "-" + the first 24 lower-case hex digits of
// SHA-256("project-canvas-v2" 0x00 prefix 0x00 value). Bytes are taken as they are (NUL too).
std::string stable_backfill_id(std::string_view prefix, std::string_view value);

// Per turn: prompt, parent, references (by position), outputs (by asset id).
std::vector<std::string> generation_node_keys(const GenerationSource& source);
// The same keys for one turn.
std::vector<std::string> turn_node_keys(const PromptTurn& turn);
// Prompt, group, references (by position), then the artifact when the run has a final asset.
std::vector<std::string> agent_node_keys(const AgentSource& run);

// The launch id a run's prompt and reference cards hang on.
std::string agent_launch_id(std::string_view run_id);
// The "id" of the snapshot's first artifact not marked "user_visible": false, when it is a
// text; "legacy-final" otherwise.
std::string final_artifact_id(const nlohmann::json& snapshot);
// The id the artifact's mapping row is kept under. That column is unique over all runs, so the
// shared fallback "legacy-final" is made the run's own (run id + ":legacy-final"); a real
// artifact id stays as it is.
std::string final_artifact_mapping_id(std::string_view run_id, std::string_view artifact_id);

}  // namespace qv::core::marlinfold
