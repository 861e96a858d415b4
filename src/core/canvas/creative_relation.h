// How a generation turn relates to the turn it continues from: kept in the job record and drawn
// on the canvas as the parent edge of the same name.
#pragma once

#include <array>
#include <string_view>

namespace qv::core::canvas {

// Exactly these three; any other text is no relation at all (a stored job naming one is
// unreadable).
enum class CreativeRelation { kContinued, kRetry, kBranch };
constexpr auto json_enum_texts(CreativeRelation) {
  return std::array<std::string_view, 3>{"continued", "retry", "branch"};
}

}  // namespace qv::core::canvas
