#include "core/onboarding/onboarding_pack.h"

#include <system_error>

namespace qv::core::onboarding {

bool is_onboarding_pack_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  return std::filesystem::is_regular_file(folder / kOnboardingManifestName, ec);
}

Result<OnboardingImport> import_onboarding_pack(const assets::LibraryPaths& target,
                                                db::Database& db,
                                                const std::filesystem::path& pack_folder,
                                                const std::string& project_id) {
  (void)target;
  (void)db;
  (void)pack_folder;
  (void)project_id;
  return fail(AppError::other("初始引导导入暂不可用"));
}

}  // namespace qv::core::onboarding
