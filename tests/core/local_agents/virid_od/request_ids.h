// A request id of the valid form, shared by the tests of this folder.
#pragma once

#include <string_view>

namespace qv::core::local_agents::virid_od::testing {
inline constexpr std::string_view kId = "1734300000000-0f8fad5b-d9cb-469f-a165-70867728950e";
}
