// The pure part of the sources: keys, member reads of stored JSON and the prompt turns of a
// conversation (no database).
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "core/marlinfold/sources.h"
#include "core/marlinfold/stable_ids.h"

namespace qv::core::marlinfold {
namespace {

constexpr std::string_view kDefaultPrompt = "历史生成";

// A missing or non-array value gives an empty list. Elements that are not strings are dropped, so
// positions count the kept ones: ["a", 5, "b"] gives "a" at 0 and "b" at 1.
std::vector<std::string> text_elements(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const auto& v : *value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The fields every turn reads the same way from a record or a job payload.
void fill_turn_texts(PromptTurn& turn, const nlohmann::json& p) {
  turn.prompt = json_text_member(p, "prompt").value_or(std::string(kDefaultPrompt));
  // The prompt must be set first, because a payload without an applied prompt falls back to it.
  turn.applied_prompt = json_text_member(p, "applied_prompt").value_or(turn.prompt);
  turn.provider = json_text_member(p, "provider").value_or("unknown");
  turn.references = text_elements(json_member(p, "references"));
  turn.session_id = json_text_member(p, "session_id");
  turn.visual_profile = copy_visual_profile_capsule(json_member(p, "visual_profile"));
}

}  // namespace

// The pointer refers into the passed object and is good only while that object lives unchanged. A
// non-object and an absent key both give null, but a stored JSON null gives a pointer to it.
const nlohmann::json* json_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = json_member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::int64_t> json_int64(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // nlohmann's is_number_integer is also true for unsigned values, so these are tested first:
  // 9223372036854775808 is one above the int64 maximum and gives nothing instead of turning
  // negative. A float such as 3.0 gives nothing either.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

std::string generation_key(std::string_view id) {
  return std::string(kGenerationKind) + ":" + std::string(id);
}
std::string agent_key(std::string_view run_id) {
  return std::string(kAgentKind) + ":" + std::string(run_id);
}

SourceKey split_source_key(std::string_view key) {
  // Splits at the first colon, so an id may hold colons itself: "k:a:b" gives "k" and "a:b". A key
  // without a colon is taken as a bare generation id.
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return {std::string(kGenerationKind), std::string(key)};
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

std::vector<PromptTurn> build_prompt_node_payload(const GenerationSource& source) {
  std::vector<PromptTurn> turns;
  // Turn keys are unique among the turns, so the backwards search for the last turn with a key
  // is a look-up of that key.
  std::unordered_map<std::string, std::size_t> by_key;
  for (const auto& record : source.records) {
    const nlohmann::json& p = record.payload;
    const std::string prompt = json_text_member(p, "prompt").value_or(std::string(kDefaultPrompt));
    const std::string applied = json_text_member(p, "applied_prompt").value_or(prompt);
    const auto job_id = json_text_member(p, "job_id");
    std::string key;
    if (auto turn_key = json_text_member(p, "turn_key")) {
      key = std::move(*turn_key);
    } else if (job_id) {
      key = *job_id;
    } else {
      // Without a turn key or job id, the session and both prompts identify the turn. The NUL
      // separators keep "ab" + "c" apart from "a" + "bc".
      key = json_text_member(p, "session_id").value_or("");
      key.push_back('\0');
      key += prompt;
      key.push_back('\0');
      key += applied;
    }
    if (auto it = by_key.find(key); it != by_key.end()) {
      // A later record of a known turn adds just its asset, once; the texts and the time stay
      // those of the first record.
      auto& outputs = turns[it->second].outputs;
      if (std::find(outputs.begin(), outputs.end(), record.asset_id) == outputs.end()) {
        outputs.push_back(record.asset_id);
      }
      continue;
    }
    PromptTurn turn;
    turn.job_id = job_id ? *job_id : stable_backfill_id("job", record.analysis_id);
    turn.turn_key = key;
    fill_turn_texts(turn, p);
    turn.outputs = {record.asset_id};
    turn.created_at = record.created_at;
    // The index is taken before the push, so it is the place the turn is about to get. The key may
    // be moved because turn_key already holds a copy.
    by_key.emplace(std::move(key), turns.size());
    turns.push_back(std::move(turn));
  }
  // With no records, the first job alone stands for the source, as one turn without outputs.
  if (turns.empty() && !source.jobs.empty()) {
    const nlohmann::json& j = source.jobs.front();
    PromptTurn turn;
    turn.job_id = json_text_member(j, "id").value_or(stable_backfill_id("job", source.id));
    turn.turn_key = json_text_member(j, "turn_key").value_or(stable_backfill_id("turn", source.id));
    fill_turn_texts(turn, j);
    turn.created_at = source.created_at;
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::optional<canvas::VisualProfileRefV1> copy_visual_profile_capsule(const nlohmann::json* value) {
  if (!value || !value->is_object()) return std::nullopt;
  auto profile_id = json_text_member(*value, "profile_id");
  auto version = json_int64(json_member(*value, "version"));
  auto hash = json_text_member(*value, "hash");
  // All three members are needed; a wrong type in one drops the whole reference, not the turn.
  if (!profile_id || !version || !hash) return std::nullopt;
  return canvas::VisualProfileRefV1{std::move(*profile_id), *version, std::move(*hash)};
}

}  // namespace qv::core::marlinfold
