#include "core/canvas/payloads.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "core/assets/asset.h"
#include "support/json_read.h"
#include "support/json_write.h"

namespace qv::core::canvas {
namespace {

constexpr std::size_t kAgentGroupPayloadLimit = 65'536;

// The writers are fed from parsed JSON and checked database text, so the strings are UTF-8 and
// writing cannot fail; an empty text (refused by every reader) stands in should it ever do.
template <class T>
std::string compact(const T& value) {
  auto text = json::write_json_text(value);
  return text ? std::move(*text) : std::string();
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

AssetSnapshotV1 asset_snapshot_from_asset(const assets::Asset& asset) {
  return asset_snapshot_from_fields(asset.name, asset.width, asset.height);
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

std::string write_agent_group_payload_within_limit(AgentGroupNodePayloadV1 p) {
  std::string text = write_agent_group_payload(p);
  // Drops the fewest oldest entries that make the text fit, or all of them. Each dropped entry
  // shortens the text, so the count is found by halving: writing the payload once per dropped
  // entry made a run with thousands of events quadratic.
  auto drop_oldest = [&](auto& list) {
    if (text.size() <= kAgentGroupPayloadLimit || list.empty()) return;
    const auto whole = std::move(list);
    auto text_without = [&](std::size_t k) {
      list.assign(whole.begin() + static_cast<std::ptrdiff_t>(k), whole.end());
      return write_agent_group_payload(p);
    };
    std::size_t too_few = 0;  // dropping this many is known not to fit
    std::size_t enough = whole.size();
    std::string fitting = text_without(enough);
    if (fitting.size() <= kAgentGroupPayloadLimit) {
      while (enough - too_few > 1) {
        const std::size_t mid = too_few + (enough - too_few) / 2;
        std::string candidate = text_without(mid);
        if (candidate.size() <= kAgentGroupPayloadLimit) {
          enough = mid;
          fitting = std::move(candidate);
        } else {
          too_few = mid;
        }
      }
    }
    list.assign(whole.begin() + static_cast<std::ptrdiff_t>(enough), whole.end());
    text = std::move(fitting);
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
