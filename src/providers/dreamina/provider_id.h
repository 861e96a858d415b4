// The names the Dreamina engine goes by. Its jobs and results record `kDreaminaProviderId`; a
// request may also name it `kDreaminaProviderAlias`.
#pragma once

#include <string_view>

namespace qv::providers::dreamina {

inline constexpr std::string_view kDreaminaProviderId = "jimeng";
inline constexpr std::string_view kDreaminaProviderAlias = "dreamina";
// The CLI's program name, run from PATH when no installed copy is found.
inline constexpr std::string_view kDreaminaProgram = "dreamina";

}  // namespace qv::providers::dreamina
