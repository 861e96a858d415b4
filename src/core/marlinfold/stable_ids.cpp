/*
 * Builds ids and node keys from source data alone, so that a later run can name the nodes of an
 * earlier one without having stored their keys. The undo in run_copy.cpp depends on this: it hands
 * these keys over to remove what a failed source left. Changing a prefix, a part or the hashed
 * input would therefore stop the keys from matching nodes already drawn.
 */
#include "core/marlinfold/stable_ids.h"

#include <sodium.h>

#include <array>

#include "support/digest.h"

namespace qv::core::marlinfold {
namespace {

constexpr std::string_view kScheme = "project-canvas-v2";
// Two digits per byte, so the first 12 of the digest's 32 bytes are kept.
constexpr std::size_t kHexDigits = 24;
constexpr char kLegacyFinal[] = "legacy-final";

// The canvas core's projection id form (prefix and three parts joined by ":"), kept here so
// that the keys need nothing beyond the source data.
std::string node_key(std::string_view prefix, std::string_view a, std::string_view b,
                     std::string_view c) {
  std::string out;
  out.reserve(prefix.size() + a.size() + b.size() + c.size() + 3);
  out.append(prefix).append(":").append(a).append(":").append(b).append(":").append(c);
  return out;
}

}  // namespace

// The zero bytes keep the parts apart in the hash: without them, "ab" with "c" and "a" with "bc"
// would give the same digest. The result reads "history-", the prefix, "-" and 24 hex digits.
std::string stable_backfill_id(std::string_view prefix, std::string_view value) {
  std::string input;
  input.reserve(kScheme.size() + prefix.size() + value.size() + 2);
  input.append(kScheme).push_back('\0');
  input.append(prefix).push_back('\0');
  input.append(value);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size());
  std::string out = "history-";
  out.append(prefix).push_back('-');
  out += digest::hex_lower(std::span(digest).first(kHexDigits / 2));
  return out;
}

// References are keyed by position, so a path used twice gets two keys; outputs are keyed by asset
// id, which is unique within a turn.
std::vector<std::string> turn_node_keys(const PromptTurn& turn) {
  std::vector<std::string> keys;
  keys.reserve(2 + turn.references.size() + turn.outputs.size());
  keys.push_back(node_key("gen-prompt", turn.job_id, turn.turn_key, "0"));
  keys.push_back(node_key("gen-parent", turn.job_id, turn.turn_key, "0"));
  for (std::size_t i = 0; i < turn.references.size(); ++i) {
    keys.push_back(node_key("gen-reference", turn.job_id, turn.turn_key, std::to_string(i)));
  }
  for (const auto& asset : turn.outputs) {
    keys.push_back(node_key("gen-output", turn.job_id, turn.turn_key, asset));
  }
  return keys;
}

std::vector<std::string> generation_node_keys(const GenerationSource& source) {
  std::vector<std::string> keys;
  for (const auto& turn : build_prompt_node_payload(source)) {
    auto turn_keys = turn_node_keys(turn);
    keys.insert(keys.end(), std::make_move_iterator(turn_keys.begin()),
                std::make_move_iterator(turn_keys.end()));
  }
  return keys;
}

std::string agent_launch_id(std::string_view run_id) {
  return stable_backfill_id("agent-launch", run_id);
}

// Takes the first artifact not marked user_visible false; a missing or non-boolean mark counts as
// visible. If that artifact has no text id the fallback is returned, and later artifacts are not
// tried.
std::string final_artifact_id(const nlohmann::json& snapshot) {
  const nlohmann::json* artifacts = json_member(snapshot, "artifacts");
  if (artifacts && artifacts->is_array()) {
    for (const auto& artifact : *artifacts) {
      const nlohmann::json* visible = json_member(artifact, "user_visible");
      if (visible && visible->is_boolean() && !visible->get<bool>()) continue;
      return json_text_member(artifact, "id").value_or(kLegacyFinal);
    }
  }
  return kLegacyFinal;
}

// The fallback name is the same for every run, so the run id is put before it, as in
// "r1:legacy-final". Other ids pass unchanged.
std::string final_artifact_mapping_id(std::string_view run_id, std::string_view artifact_id) {
  if (artifact_id != kLegacyFinal) return std::string(artifact_id);
  return std::string(run_id) + ":" + kLegacyFinal;
}

// Prompt and reference keys use the hashed launch id, group and artifact keys the plain run id.
// Without a final asset there is no artifact key, whatever the snapshot lists.
std::vector<std::string> agent_node_keys(const AgentSource& run) {
  const std::string launch = agent_launch_id(run.run_id);
  std::vector<std::string> keys;
  keys.push_back(node_key("agent-prompt", launch, "0", "0"));
  keys.push_back(node_key("agent-group", run.run_id, "0", "0"));
  for (std::size_t i = 0; i < run.reference_asset_ids.size(); ++i) {
    keys.push_back(node_key("agent-reference", launch, "0", std::to_string(i)));
  }
  if (run.final_asset_id) {
    keys.push_back(node_key("agent-artifact", run.run_id, "0", final_artifact_id(run.snapshot)));
  }
  return keys;
}

}  // namespace qv::core::marlinfold
