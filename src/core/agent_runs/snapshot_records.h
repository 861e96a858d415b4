// Readers over a cloud agent run's stored snapshot document: the bounded texts and the event and
// artifact entries that the canvas shows for a run. Pure functions; they never fail.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// The member `key` of an object, or nullptr (also when `v` is not an object).
const nlohmann::json* member(const nlohmann::json& v, std::string_view key);

}  // namespace qv::core::agent_runs
