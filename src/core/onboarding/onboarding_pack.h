// The onboarding pack as a folder import sees it: how a pack folder is recognised, and the hook
// through which a pack is imported into a project, canvas included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/assets/library_paths.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::onboarding {

inline constexpr char kOnboardingManifestName[] = "quorvelle-onboarding.json";

// True when `folder` holds a regular file (a link to one counts) named kOnboardingManifestName
// directly inside it; a folder of that name does not count.
bool is_onboarding_pack_folder(const std::filesystem::path& folder);

struct OnboardingImport {
  std::int64_t asset_count = 0;  // the manifest's row count for "assets", replay or not
  bool rows_written = false;     // false when this pack version was already in the project
};

// Imports the pack in `pack_folder` into the project. The pack importer arrives with the
// onboarding pack; until then every call fails with Other "初始引导导入暂不可用" and nothing is
// written.
Result<OnboardingImport> import_onboarding_pack(const assets::LibraryPaths& target,
                                                db::Database& db,
                                                const std::filesystem::path& pack_folder,
                                                const std::string& project_id);

}  // namespace qv::core::onboarding
