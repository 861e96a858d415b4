/*
 * Tries three sources in a fixed order, and the first that applies decides alone, even if it
 * yields nothing. The sources are a result selection event, the render manifest and a fixed set of
 * artifact roles. Whichever is used, an artifact is returned when it has a text id, a role and an
 * image mime type and is not flagged hidden. The helpers hand around pointers into the snapshot,
 * so it must stay alive and unchanged while they work; the returned list holds its own copies.
 */
#include "core/agent_runs/display_state.h"

#include <cstdint>
#include <map>
#include <optional>

#include "core/agent_runs/snapshot_records.h"

namespace qv::core::agent_runs {
namespace {

const std::string* text_member(const nlohmann::json& v, std::string_view key) {
  const auto* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

bool is_image_mime(const nlohmann::json& artifact) {
  const auto* mime = text_member(artifact, "mime");
  return mime && mime->starts_with("image/");
}

// Hiding takes an explicit boolean false. An artifact with no flag, or with a flag of another type
// such as the text "false", stays visible.
bool hidden_by_flag(const nlohmann::json& artifact) {
  const auto* visible = member(artifact, "user_visible");
  return visible && visible->is_boolean() && !visible->get<bool>();
}

// An object with text id and role, not marked invisible, of an image mime type.
std::optional<DisplayArtifact> visible_image_entry(const nlohmann::json& artifact) {
  const auto* id = text_member(artifact, "id");
  const auto* role = text_member(artifact, "role");
  if (!id || !role || hidden_by_flag(artifact) || !is_image_mime(artifact)) return std::nullopt;
  return DisplayArtifact{*id, *role};
}

bool is_selecting_event(const nlohmann::json& e) {
  const auto* type = text_member(e, "type");
  if (!type || *type != "result.ready") return false;
  const auto* display = member(e, "display_payload");
  const auto* version = display ? member(*display, "selectionVersion") : nullptr;
  // The version must be the integer 1, so 1.0, "1" and 2 all keep the event out of the choice.
  return version && version->is_number_integer() && version->get<std::int64_t>() == 1;
}

// A missing, negative or non-integer seq counts as 0, so such an event loses to any selecting
// event with a positive seq.
std::uint64_t selection_seq(const nlohmann::json& e) {
  const auto* seq = member(e, "seq");
  if (!seq) return 0;
  if (seq->is_number_unsigned()) return seq->get<std::uint64_t>();
  if (seq->is_number_integer() && seq->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(seq->get<std::int64_t>());
  }
  return 0;
}

// The newest selecting event, the last one among equal seq; nullptr when there is none.
const nlohmann::json* newest_selection(const nlohmann::json& snapshot) {
  const auto* events = member(snapshot, "events");
  if (!events || !events->is_array()) return nullptr;
  const nlohmann::json* best = nullptr;
  std::uint64_t best_seq = 0;
  for (const auto& e : *events) {
    if (!is_selecting_event(e)) continue;
    const std::uint64_t seq = selection_seq(e);
    // The >= lets the later of two equals win: seq 3, 5, 5 picks the third event.
    if (!best || seq >= best_seq) {
      best = &e;
      best_seq = seq;
    }
  }
  return best;
}

const nlohmann::json* artifact_list(const nlohmann::json& snapshot) {
  const auto* list = member(snapshot, "artifacts");
  return list && list->is_array() ? list : nullptr;
}

// The order comes from `ids`, not from the artifact list, and an id named twice gives two entries.
// An id that is not text or matches no artifact is skipped without an error.
std::vector<DisplayArtifact> from_selection(const nlohmann::json& snapshot,
                                            const nlohmann::json& ids) {
  std::vector<DisplayArtifact> out;
  const auto* artifacts = artifact_list(snapshot);
  for (const auto& id : ids) {
    if (!id.is_string() || !artifacts) continue;
    // The first artifact with the id decides, even when a later one would be shown.
    for (const auto& a : *artifacts) {
      const auto* aid = text_member(a, "id");
      if (!aid || *aid != id.get_ref<const std::string&>()) continue;
      const auto* role = text_member(a, "role");
      if (!hidden_by_flag(a) && is_image_mime(a) && role) out.push_back({*aid, *role});
      break;
    }
  }
  return out;
}

// An output needs a visible image artifact with the same id and the same role: output a as
// final_result is dropped when the snapshot holds a as stage_result. If several visible images
// share an id, the map keeps the role of the last.
std::vector<DisplayArtifact> from_render_manifest(const nlohmann::json& snapshot) {
  std::map<std::string, std::string, std::less<>> roles;
  if (const auto* artifacts = artifact_list(snapshot)) {
    for (const auto& a : *artifacts) {
      if (auto entry = visible_image_entry(a)) roles[entry->artifact_id] = entry->role;
    }
  }
  std::vector<DisplayArtifact> out;
  const auto* outputs = render_manifest_outputs(snapshot);
  if (!outputs) return out;
  for (const auto& o : *outputs) {
    const auto* id = text_member(o, "artifactId");
    const auto* role = text_member(o, "role");
    if (!id || !role) continue;
    auto it = roles.find(*id);
    if (it != roles.end() && it->second == *role) out.push_back({*id, *role});
  }
  return out;
}

// Keeps the order of the artifact list.
std::vector<DisplayArtifact> from_roles(const nlohmann::json& snapshot) {
  std::vector<DisplayArtifact> out;
  const auto* artifacts = artifact_list(snapshot);
  if (!artifacts) return out;
  for (const auto& a : *artifacts) {
    auto entry = visible_image_entry(a);
    if (entry && (entry->role == "stage_result" || entry->role == "final_result" ||
                  entry->role == "control_reference")) {
      out.push_back(std::move(*entry));
    }
  }
  return out;
}

}  // namespace

const nlohmann::json* render_manifest_outputs(const nlohmann::json& snapshot) {
  const auto* manifest = member(snapshot, "renderManifest");
  const auto* outputs = manifest ? member(*manifest, "outputs") : nullptr;
  return outputs && outputs->is_array() ? outputs : nullptr;
}

std::vector<DisplayArtifact> read_run_display_state(const nlohmann::json& snapshot,
                                                    std::string_view skill_id) {
  if (const auto* selection = newest_selection(snapshot)) {
    const auto* display = member(*selection, "display_payload");
    const auto* ids = display ? member(*display, "visibleArtifactIds") : nullptr;
    // An empty id array still decides and shows nothing. The later sources are tried when the
    // member is missing or is not an array.
    if (ids && ids->is_array()) return from_selection(snapshot, *ids);
  }
  // The skill id matters when there is no manifest: a layout render then shows nothing instead of
  // falling back to its role images.
  if (render_manifest_outputs(snapshot) || skill_id == kHtmlLayoutRenderSkill) {
    return from_render_manifest(snapshot);
  }
  return from_roles(snapshot);
}

std::vector<DisplayArtifact> read_run_display_state(const CloudAgentRunRecord& run) {
  return read_run_display_state(run.snapshot, run.skill_id);
}

}  // namespace qv::core::agent_runs
