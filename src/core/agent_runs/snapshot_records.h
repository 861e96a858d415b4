// Readers over a cloud agent run's stored snapshot document: the bounded texts, the event,
// approval, clarification and artifact entries, and the whole agent group payload that the
// canvas shows for a run. Pure functions; they never fail.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/canvas/payloads.h"

namespace qv::core::agent_runs {

// None for an absent value; a string trimmed of Unicode white space; any other value (null
// included) as its compact JSON text. Empty gives none; longer is cut to `limit` characters.
std::optional<std::string> json_value_text_truncated(const nlohmann::json* value,
                                                     std::size_t limit);

// One element of the snapshot's `events`; none without an integer `seq` or a `type` text.
std::optional<canvas::AgentGroupEventV1> event_record_from_snapshot(const nlohmann::json& v);
// One element of the snapshot's `artifacts`; none without `id`, `role` or `mime` texts.
std::optional<canvas::AgentGroupArtifactV1> artifact_record_from_snapshot(const nlohmann::json& v);

// One element of a run snapshot's `approvals` / `clarifications`, or nothing when it lacks a
// required text. Never fail.
std::optional<canvas::AgentGroupApprovalV1> approval_from_snapshot(const nlohmann::json& v);
std::optional<canvas::AgentGroupClarificationV1> clarification_from_snapshot(
    const nlohmann::json& v);

// What the agent-run projection copies from the stored run row.
struct AgentRunIdentity {
  std::string run_id;
  std::optional<std::string> conversation_id;
  std::string skill_id;
  std::string status;
};
// The complete payload of a run: identity from the row, run fields from snapshot["run"], and
// the windows of the snapshot's lists (last 96 events, last 16 approvals, last 8
// clarifications, first 64 convertible artifacts).
canvas::AgentGroupNodePayloadV1 agent_group_payload_from_run(const AgentRunIdentity& run,
                                                             const nlohmann::json& snapshot);

// The member `key` of an object, or nullptr (also when `v` is not an object).
const nlohmann::json* member(const nlohmann::json& v, std::string_view key);

}  // namespace qv::core::agent_runs
