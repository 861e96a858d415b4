// Reading a few members of a large JSON record without building the rest.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace qv::json {

// Parses the whole text as parse_json with its default options does: it succeeds or fails, with
// the same message and position, exactly when parse_json does. Only the listed members of an
// outermost object are built (a repeated key: the later value); every other value is checked and
// dropped, and an outermost value that is not an object comes back as null. An empty list checks
// the text and builds an empty object. Never throws.
std::expected<nlohmann::json, std::string> parse_json_members(
    std::string_view text, std::span<const std::string_view> members);

}  // namespace qv::json
