// The onboarding pack as a folder import sees it: how a pack folder is recognised.
#pragma once

#include <filesystem>

namespace qv::core::onboarding {

inline constexpr char kOnboardingManifestName[] = "quorvelle-onboarding.json";

// True when `folder` holds a regular file (a link to one counts) named kOnboardingManifestName
// directly inside it; a folder of that name does not count.
bool is_onboarding_pack_folder(const std::filesystem::path& folder);

}  // namespace qv::core::onboarding
