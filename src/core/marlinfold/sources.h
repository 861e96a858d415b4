// What the canvas back-fill reads from a library file: every older generation conversation and
// every cloud agent run as a source, read in one pass, plus the per-source answers the plan, the
// node keys and the apply need (project, time, node estimate, prompt turns).
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/canvas/payloads.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::marlinfold {

// Ledger rows and reports are keyed by this version.
inline constexpr std::int64_t kBackfillVersion = 2;
// Only databases below a folder whose name begins with this may be changed.
inline constexpr std::string_view kCopyFolderPrefix = "marlinfold-copy-";

inline constexpr std::string_view kGenerationKind = "generation";
inline constexpr std::string_view kAgentKind = "agent";

// One `generation_meta` analysis.
struct GenerationRecord {
  std::string analysis_id;
  std::string asset_id;
  nlohmann::json payload;
  std::int64_t created_at = 0;
};

// One conversation: its analyses and its generation job payloads under one grouping key.
struct GenerationSource {
  std::string id;
  std::vector<GenerationRecord> records;
  std::vector<nlohmann::json> jobs;  // completed with "id" and "created_at" from the row
  std::optional<std::string> project_id;
  std::int64_t created_at = 0;  // earliest positive time, else 0
};

// One `cloud_agent_runs` row.
struct AgentSource {
  std::string run_id;
  std::string conversation_id;
  std::string skill_id;
  std::string status;
  std::string intent_prompt;
  std::vector<std::string> reference_asset_ids;
  std::optional<std::string> project_id;  // only an existing project
  std::optional<std::string> final_asset_id;
  nlohmann::json snapshot;  // null when the stored text does not parse
  std::int64_t created_at = 0;
};

struct BackfillSourceSet {
  std::unordered_map<std::string, std::string> asset_id_by_store_path;
  // The task_queue rows (rowids) each generation source's apply moves to its thread: a job whose
  // payload is JSON and whose "conversation_id", or "id" when that is missing, is the source id
  // as a text. Read once, as the apply's own statement would read each row.
  std::unordered_map<std::string, std::vector<std::int64_t>> generation_job_rows;
  std::map<std::string, GenerationSource> generation_sources;
  std::map<std::string, AgentSource> agent_sources;
  std::map<std::string, std::string> project_names;
};

// One prompt of a generation source: one prompt card on the canvas.
struct PromptTurn {
  std::string job_id;
  std::string turn_key;  // may hold U+0000 (the fallback key)
  std::string prompt;
  std::string applied_prompt;
  std::string provider;
  std::vector<std::string> references;  // store paths
  std::vector<std::string> outputs;     // asset ids, each once
  std::optional<std::string> session_id;
  std::optional<canvas::VisualProfileRefV1> visual_profile;
  std::int64_t created_at = 0;
};

struct SourceKey {
  std::string kind;  // the text before the first ":" ("generation" without one)
  std::string id;
  bool is_agent() const { return kind == kAgentKind; }
};

// "generation:" + id / "agent:" + run id.
std::string generation_key(std::string_view id);
std::string agent_key(std::string_view run_id);
SourceKey split_source_key(std::string_view key);

// Reads every source under one hold of the lock. Tables that do not exist contribute nothing;
// payloads that are not usable JSON objects are passed over; a NULL or a value of the wrong
// storage class in a column read as text or integer fails the whole read (Db).
Result<BackfillSourceSet> collect_backfill_sources(db::Database& db);

std::optional<std::string> source_project_id(const BackfillSourceSet& set, std::string_view key);
std::int64_t source_created_at(const BackfillSourceSet& set, std::string_view key);
// Prompt, reference and output cards of every turn; 2 + references (+1 with a final asset) for
// a run; 0 for an unknown key.
std::uint64_t estimate_source_nodes(const BackfillSourceSet& set, std::string_view key);

// The prompt turns of a conversation, derived afresh on every call (same result each time).
std::vector<PromptTurn> build_prompt_node_payload(const GenerationSource& source);

// A payload's "visual_profile" object as a reference, when it has a text "profile_id", an
// integer "version" within 64 bits and a text "hash".
std::optional<canvas::VisualProfileRefV1> copy_visual_profile_capsule(const nlohmann::json* value);

// The integer of a JSON number that is an integer fitting a signed 64-bit value.
std::optional<std::int64_t> json_int64(const nlohmann::json* value);
// The member of an object, nothing for a missing member or a value that is not an object.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key);
std::optional<std::string> json_text_member(const nlohmann::json& object, std::string_view key);

}  // namespace qv::core::marlinfold
