/*
 * Reads a run's stored snapshot JSON into the typed payload the canvas holds.
 * `agent_group_payload_from_run` drives it: it copies the identity from the run row, reads the run
 * fields, then hands the list elements to the matching converter. Lookups go through `member` and
 * texts through `json_value_text_truncated`, so a missing key or a value of the wrong shape turns
 * into an unset field or a dropped element instead of an error. Nothing is kept between calls.
 */
#include "core/agent_runs/snapshot_records.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "support/json_write.h"
#include "support/unicode.h"

namespace qv::core::agent_runs {
namespace {

// The unsigned test has to come first: nlohmann stores parsed non-negative integers as unsigned,
// and `is_number_integer` is true for those too. Fractions give none, even 3.0.
std::optional<std::int64_t> json_i64(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    // 9223372036854775808 is one past the largest int64, so it gives none instead of wrapping to a
    // negative number.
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
  // Signed storage can hold a non-negative number when the JSON was built from a C++ signed
  // integer: 5 passes here, -1 gives none.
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
  // With 100 elements and a window of 96 the loop starts at index 4. If two of those 96 fail to
  // convert, 94 come back; indexes 0 to 3 are not tried as substitutes. The size test keeps the
  // unsigned subtraction from wrapping on a short list.
  const std::size_t start = list->size() > window ? list->size() - window : 0;
  for (std::size_t i = start; i < list->size(); ++i) {
    if (auto item = convert((*list)[i])) out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

// The pointer refers into `v`, so it is usable only while `v` lives and is not modified.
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
    // The local `text` does not hide the namespace here, because name lookup before `::` ignores
    // variables.
    text = std::string(text::trim_white_space(value->get_ref<const std::string&>()));
  } else {
    // A JSON null takes this path and becomes the four letters null, so a key that holds null
    // counts as present for the converters below.
    auto written = json::write_compact(*value);
    if (!written) return std::nullopt;
    text = std::move(*written);
  }
  if (text.empty()) return std::nullopt;
  // Trimming comes before the cut, so leading spaces do not use up the limit, but the cut itself
  // can leave a trailing one: "  ab cd" with limit 3 gives "ab ".
  return std::string(text::truncate_scalars(text, limit));
}

std::optional<canvas::AgentGroupEventV1> event_record_from_snapshot(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto* seq = member(v, "seq");
  if (!seq) return std::nullopt;
  std::int64_t seq_value = 0;
  // Signed storage is taken as it is, so a negative `seq` is accepted. The unsigned branch below
  // has to fit int64, and a fraction or a string drops the whole event.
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
      // The clamp must come before the narrowing: 300 cast straight to eight bits would be 44,
      // while here it becomes 100. A negative or fractional progress leaves the field as
      // constructed.
      e.progress = static_cast<std::uint8_t>(std::min<std::uint64_t>(p->get<std::uint64_t>(), 100));
    } else if (p->is_number_integer() && p->get<std::int64_t>() >= 0) {
      e.progress = static_cast<std::uint8_t>(std::min<std::int64_t>(p->get<std::int64_t>(), 100));
    }
  }
  if (const auto* display = member(v, "display_payload"); display && display->is_object()) {
    // The order of the keys is their priority. A blank `summary` trims to nothing and lets
    // `message` have its turn.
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
  // An element that is not an object is refused here too, since `member` finds none of its keys.
  if (!id || !role || !mime) return std::nullopt;
  canvas::AgentGroupArtifactV1 a;
  a.artifact_id = std::move(*id);
  a.role = std::move(*role);
  a.step_id = json_value_text_truncated(member(v, "step_id"), 160);
  a.mime = std::move(*mime);
  const auto* visible = member(v, "user_visible");
  // Only the JSON boolean true makes an artifact visible; a missing key, 1 or the string "true"
  // leaves it hidden.
  a.user_visible = visible && visible->is_boolean() && visible->get<bool>();
  return a;
}

std::optional<canvas::AgentGroupApprovalV1> approval_from_snapshot(const nlohmann::json& v) {
  auto id = json_value_text_truncated(member(v, "id"), 160);
  if (!id) return std::nullopt;
  auto kind = json_value_text_truncated(member(v, "kind"), 80);
  if (!kind) return std::nullopt;
  auto status = json_value_text_truncated(member(v, "status"), 40);
  if (!status) return std::nullopt;
  canvas::AgentGroupApprovalV1 a;
  a.id = std::move(*id);
  a.kind = std::move(*kind);
  a.status = std::move(*status);
  // Unlike the three texts above, a missing hash does not drop the approval.
  a.proposal_hash = json_value_text_truncated(member(v, "proposal_hash"), 160).value_or("");
  if (auto n = json_u64(member(v, "planned_tool_count"))) {
    // Clamped before narrowing: 5000000000 becomes 4294967295 instead of wrapping to 705032704.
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

std::optional<canvas::AgentGroupClarificationV1> clarification_from_snapshot(
    const nlohmann::json& v) {
  auto id = json_value_text_truncated(member(v, "id"), 160);
  if (!id) return std::nullopt;
  auto status = json_value_text_truncated(member(v, "status"), 40);
  if (!status) return std::nullopt;
  canvas::AgentGroupClarificationV1 c;
  c.id = std::move(*id);
  c.status = std::move(*status);
  // The outer `question` is an object that holds the wording under the same key. If it is a plain
  // string, both fields stay unset and the clarification is still kept.
  if (const auto* q = member(v, "question"); q && q->is_object()) {
    c.question = json_value_text_truncated(member(*q, "question"), 400);
    c.recommended_answer = json_value_text_truncated(member(*q, "recommendedAnswer"), 320);
  }
  return c;
}

// The status comes from the row; a `status` inside snapshot["run"] is not read, so the row decides
// when the two differ.
canvas::AgentGroupNodePayloadV1 agent_group_payload_from_run(const AgentRunIdentity& run,
                                                             const nlohmann::json& snapshot) {
  canvas::AgentGroupNodePayloadV1 p;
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
    // The profile reference is set whole or not at all: an id and hash without an integer version
    // give no reference.
    if (profile_id && version && hash) {
      p.visual_profile =
          canvas::VisualProfileRefV1{std::move(*profile_id), *version, std::move(*hash)};
    }
  }
  p.events =
      last_converted<canvas::AgentGroupEventV1>(snapshot, "events", 96, event_record_from_snapshot);
  p.approvals = last_converted<canvas::AgentGroupApprovalV1>(snapshot, "approvals", 16,
                                                             approval_from_snapshot);
  p.clarifications = last_converted<canvas::AgentGroupClarificationV1>(
      snapshot, "clarifications", 8, clarification_from_snapshot);
  if (const auto* list = member(snapshot, "artifacts"); list && list->is_array()) {
    for (const auto& item : *list) {
      // The cap counts kept artifacts, so a dropped one takes no place, unlike in the windows
      // above. With 70 elements of which the first three fail, the 4th to the 67th are kept.
      if (p.artifacts.size() == 64) break;
      if (auto a = artifact_record_from_snapshot(item)) {
        p.artifacts.push_back(std::move(*a));
      }
    }
  }
  return p;
}

}  // namespace qv::core::agent_runs
