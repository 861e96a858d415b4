// The names the Codex engine goes by. Its jobs and results record `kCodexProviderId`; a request
// picks it as `kCodexRequestId` or as the default engine, `kDefaultEngineId` (or no id at all).
#pragma once

#include <string_view>

namespace qv::providers::codex {

inline constexpr char kCodexProviderId[] = "codex-cli";
inline constexpr std::string_view kCodexRequestId = "codex";
inline constexpr std::string_view kDefaultEngineId = "default";

}  // namespace qv::providers::codex
