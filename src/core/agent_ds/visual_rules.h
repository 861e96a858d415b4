// The block of a confirmed visual profile's rules that is appended to what an agent or a
// generation provider receives, so the rules apply without repeating the whole profile.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/visual_profile/capsule.h"

namespace qv::core::agent_ds {

// `label` + "：" + the rules as category "=" value joined with "；"; nothing for no rules.
std::optional<std::string> visual_rule_line(std::string_view label,
                                            std::span<const visual_profile::VisualRuleValue> rules);

// `text` followed by the rule block (header with the capsule's version, the fixed sentence, then
// the lines of must/prefer/avoid joined with line feeds); `text` unchanged when all three lists
// are empty. Summary and content themes are not used.
std::string visual_rule_labels(std::string_view text,
                               const visual_profile::VisualProfileCapsule& capsule);

}  // namespace qv::core::agent_ds
