#include "core/agent_runs/snapshot_records.h"

#include <algorithm>

#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::agent_runs {

const nlohmann::json* member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> json_value_text_truncated(const nlohmann::json* value,
                                                     std::size_t limit) {
  if (!value) return std::nullopt;
  std::string text;
  if (value->is_string()) {
    text = std::string(text::trim_white_space(value->get_ref<const std::string&>()));
  } else {
    auto written = json::write_compact(*value);
    if (!written) return std::nullopt;
    text = std::move(*written);
  }
  if (text.empty()) return std::nullopt;
  return std::string(text::truncate_scalars(text, limit));
}

std::optional<canvas::AgentGroupEventV1> event_record_from_snapshot(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto* seq = member(v, "seq");
  if (!seq) return std::nullopt;
  std::int64_t seq_value = 0;
  if (seq->is_number_integer() && !seq->is_number_unsigned()) {
    seq_value = seq->get<std::int64_t>();
  } else if (seq->is_number_unsigned() &&
             seq->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    seq_value = static_cast<std::int64_t>(seq->get<std::uint64_t>());
  } else {
    return std::nullopt;
  }
  auto type = json_value_text_truncated(member(v, "type"), 80);
  if (!type) return std::nullopt;
  canvas::AgentGroupEventV1 e;
  e.seq = seq_value;
  e.event_type = std::move(*type);
  e.step = json_value_text_truncated(member(v, "step"), 120);
  if (const auto* p = member(v, "progress")) {
    if (p->is_number_unsigned()) {
      e.progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(p->get<std::uint64_t>(), 100));
    } else if (p->is_number_integer() && p->get<std::int64_t>() >= 0) {
      e.progress = static_cast<std::uint8_t>(std::min<std::int64_t>(p->get<std::int64_t>(), 100));
    }
  }
  if (const auto* display = member(v, "display_payload"); display && display->is_object()) {
    for (const char* key : {"summary", "message", "title", "goal", "rationale"}) {
      if (auto text = json_value_text_truncated(member(*display, key), 240)) {
        e.summary = std::move(text);
        break;
      }
    }
  }
  return e;
}

std::optional<canvas::AgentGroupArtifactV1> artifact_record_from_snapshot(const nlohmann::json& v) {
  auto id = json_value_text_truncated(member(v, "id"), 160);
  auto role = json_value_text_truncated(member(v, "role"), 80);
  auto mime = json_value_text_truncated(member(v, "mime"), 120);
  if (!id || !role || !mime) return std::nullopt;
  canvas::AgentGroupArtifactV1 a;
  a.artifact_id = std::move(*id);
  a.role = std::move(*role);
  a.step_id = json_value_text_truncated(member(v, "step_id"), 160);
  a.mime = std::move(*mime);
  const auto* visible = member(v, "user_visible");
  a.user_visible = visible && visible->is_boolean() && visible->get<bool>();
  return a;
}

}  // namespace qv::core::agent_runs
