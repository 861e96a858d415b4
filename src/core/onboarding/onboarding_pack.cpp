/*
 * Recognises a pack folder by its manifest's presence alone; lookup errors count as false.
 */
#include "core/onboarding/onboarding_pack.h"

#include <system_error>

namespace qv::core::onboarding {

bool is_onboarding_pack_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / kOnboardingManifestName, ec);
}

}  // namespace qv::core::onboarding
