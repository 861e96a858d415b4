// The one onboarding pack this build accepts: the bytes of its manifest, built in from
// resources/onboarding-v0917, and where the installed copies live.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/app_error.h"

namespace qv::core::onboarding {

inline constexpr char kPackFolderName[] = "onboarding-v0917";
inline constexpr char kSamplesFolderName[] = "samples";

// The built-in manifest; empty in a build made before the pack content existed, which then
// accepts no pack at all.
std::string_view builtin_pack_manifest();

// The folder of the running program (/proc/self/exe), where the resource folders are installed.
Result<std::filesystem::path> resource_dir();

}  // namespace qv::core::onboarding
