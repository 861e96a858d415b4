#include "core/canvas/payloads.h"

#include <algorithm>
#include <limits>

#include "core/agent_runs/snapshot_records.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::canvas {
namespace {

using agent_runs::json_value_text_truncated;
using agent_runs::member;

constexpr std::size_t kAgentGroupPayloadLimit = 65'536;

// The writers are fed from parsed JSON and checked database text, so the strings are UTF-8 and
// writing cannot fail; an empty text (refused by every reader) stands in should it ever do.
template <class T>
std::string compact(const T& value) {
  auto text = json::write_json_text(value);
  return text ? std::move(*text) : std::string();
}

std::optional<std::int64_t> json_i64(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_u64(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  return std::nullopt;
}

// The last `window` raw elements of snapshot[key] (all when fewer), converted, failures dropped.
template <class T, class F>
std::vector<T> last_converted(const nlohmann::json& snapshot, std::string_view key,
                              std::size_t window, F convert) {
  std::vector<T> out;
  const auto* list = member(snapshot, key);
  if (!list || !list->is_array()) return out;
  const std::size_t start = list->size() > window ? list->size() - window : 0;
  for (std::size_t i = start; i < list->size(); ++i) {
    if (auto item = convert((*list)[i])) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

// ---- prompt and asset ----
std::expected<PromptNodePayloadV1, std::string> read_prompt_node_payload(const nlohmann::json& v) {
  return json::read_json<PromptNodePayloadV1>(v);
}
std::expected<AssetNodePayloadV1, std::string> read_asset_node_payload(const nlohmann::json& v) {
  return json::read_json<AssetNodePayloadV1>(v);
}
std::expected<std::vector<PromptReferenceAssetV1>, std::string> read_reference_asset_list(
    const nlohmann::json& v) {
  return json::read_json<std::vector<PromptReferenceAssetV1>>(v);
}
std::expected<AssetSnapshotV1, std::string> read_asset_snapshot(const nlohmann::json& v) {
  return json::read_json<AssetSnapshotV1>(v);
}
std::expected<std::optional<AssetExecutionRefV1>, std::string> read_asset_execution_ref(
    const nlohmann::json& v) {
  return json::read_json<std::optional<AssetExecutionRefV1>>(v);
}
std::expected<std::optional<VisualProfileRefV1>, std::string> deserialize_visual_profile_ref(
    const nlohmann::json& v) {
  return json::read_json<std::optional<VisualProfileRefV1>>(v);
}

AssetSnapshotV1 asset_snapshot_from_fields(std::string name, std::optional<std::int64_t> width,
                                           std::optional<std::int64_t> height) {
  auto size = [](std::optional<std::int64_t> v) -> std::optional<std::uint32_t> {
    if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
  };
  return AssetSnapshotV1{std::move(name), size(width), size(height)};
}

std::string serialize_prompt_node_payload(const PromptNodePayloadV1& p) { return compact(p); }
std::string serialize_asset_node_payload(const AssetNodePayloadV1& p) { return compact(p); }

void write_asset_snapshot_field(nlohmann::ordered_json& object, const AssetSnapshotV1& snapshot) {
  object["snapshot"] = json::write_json(snapshot);
}

void write_visual_profile_entry(nlohmann::ordered_json& object,
                                const std::optional<VisualProfileRefV1>& profile) {
  object["visualProfile"] = json::write_json(profile);
}

// ---- agent group ----
std::expected<AgentGroupNodePayloadV1, std::string> read_agent_group_payload(
    const nlohmann::json& v) {
  return json::read_json<AgentGroupNodePayloadV1>(v);
}

std::string write_agent_group_payload(const AgentGroupNodePayloadV1& p) { return compact(p); }

std::optional<AgentGroupApprovalV1> approval_from_snapshot(const nlohmann::json& v) {
  auto id = json_value_text_truncated(member(v, "id"), 160);
  if (!id) return std::nullopt;
  auto kind = json_value_text_truncated(member(v, "kind"), 80);
  if (!kind) return std::nullopt;
  auto status = json_value_text_truncated(member(v, "status"), 40);
  if (!status) return std::nullopt;
  AgentGroupApprovalV1 a;
  a.id = std::move(*id);
  a.kind = std::move(*kind);
  a.status = std::move(*status);
  a.proposal_hash = json_value_text_truncated(member(v, "proposal_hash"), 160).value_or("");
  if (auto n = json_u64(member(v, "planned_tool_count"))) {
    a.planned_tool_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
  }
  a.estimated_additional_credits = json_i64(member(v, "estimated_additional_credits")).value_or(0);
  if (const auto* proposal = member(v, "proposal"); proposal && proposal->is_object()) {
    a.title = json_value_text_truncated(member(*proposal, "title"), 160);
    a.summary = json_value_text_truncated(member(*proposal, "summary"), 320);
  }
  return a;
}

std::optional<AgentGroupClarificationV1> clarification_from_snapshot(const nlohmann::json& v) {
  auto id = json_value_text_truncated(member(v, "id"), 160);
  if (!id) return std::nullopt;
  auto status = json_value_text_truncated(member(v, "status"), 40);
  if (!status) return std::nullopt;
  AgentGroupClarificationV1 c;
  c.id = std::move(*id);
  c.status = std::move(*status);
  if (const auto* q = member(v, "question"); q && q->is_object()) {
    c.question = json_value_text_truncated(member(*q, "question"), 400);
    c.recommended_answer = json_value_text_truncated(member(*q, "recommendedAnswer"), 320);
  }
  return c;
}

AgentGroupNodePayloadV1 agent_group_payload_from_run(const AgentRunIdentity& run,
                                                     const nlohmann::json& snapshot) {
  AgentGroupNodePayloadV1 p;
  p.schema_version = 1;
  p.run_id = run.run_id;
  p.conversation_id = run.conversation_id;
  p.skill_id = run.skill_id;
  p.status = run.status;
  if (const auto* r = member(snapshot, "run"); r && r->is_object()) {
    p.agent_runtime = json_value_text_truncated(member(*r, "agent_runtime"), 40);
    p.current_step = json_value_text_truncated(member(*r, "current_step"), 120);
    if (auto progress = json_u64(member(*r, "progress"))) {
      p.progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(*progress, 100));
    }
    p.budget_credits = json_i64(member(*r, "budget_credits"));
    p.actual_credits = json_i64(member(*r, "actual_credits"));
    auto profile_id = json_value_text_truncated(member(*r, "visual_profile_id"), 160);
    auto version = json_i64(member(*r, "visual_profile_version"));
    auto hash = json_value_text_truncated(member(*r, "visual_profile_hash"), 160);
    if (profile_id && version && hash) {
      p.visual_profile = VisualProfileRefV1{std::move(*profile_id), *version, std::move(*hash)};
    }
  }
  p.events = last_converted<AgentGroupEventV1>(snapshot, "events", 96,
                                               agent_runs::event_record_from_snapshot);
  p.approvals =
      last_converted<AgentGroupApprovalV1>(snapshot, "approvals", 16, approval_from_snapshot);
  p.clarifications = last_converted<AgentGroupClarificationV1>(snapshot, "clarifications", 8,
                                                               clarification_from_snapshot);
  if (const auto* list = member(snapshot, "artifacts"); list && list->is_array()) {
    for (const auto& item : *list) {
      if (p.artifacts.size() == 64) break;
      if (auto a = agent_runs::artifact_record_from_snapshot(item)) {
        p.artifacts.push_back(std::move(*a));
      }
    }
  }
  return p;
}

std::string write_agent_group_payload_within_limit(AgentGroupNodePayloadV1 p) {
  std::string text = write_agent_group_payload(p);
  auto drop_oldest = [&](auto& list) {
    while (text.size() > kAgentGroupPayloadLimit && !list.empty()) {
      list.erase(list.begin());
      text = write_agent_group_payload(p);
    }
  };
  drop_oldest(p.events);
  drop_oldest(p.approvals);
  drop_oldest(p.clarifications);
  drop_oldest(p.artifacts);
  return text;
}

// ---- notes ----
std::expected<NoteNodePayloadV1, std::string> read_note_node_payload(const nlohmann::json& v) {
  return json::read_json<NoteNodePayloadV1>(v);
}

}  // namespace qv::core::canvas
