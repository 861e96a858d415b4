// The canonical compact form of a JSON value that keys a workflow export's source: members in
// ascending byte order of their keys, integers as integers, other numbers in the shortest form
// that reads back to the same double as Ryū prints it ("100.0", "1e21", "1.5e-7"), and texts
// with only the quotation mark, the backslash and the control characters escaped (lower-case
// "\u00xx" where no short escape exists).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qv::core::layers {

std::string canonical_json(const nlohmann::json& value);

// 64 lower-case hex digits of SHA-256 over the asset id, one zero byte and the canonical form
// of the document.
std::string workflow_source_key(std::string_view asset_id, const nlohmann::json& document);

}  // namespace qv::core::layers
