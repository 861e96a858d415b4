// The onboarding guide's sample project "我的第一次创作": made once per project id with the
// first two samples and their captions, and returned as it is on every later call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/assets/library_paths.h"
#include "core/file_workspace/state.h"
#include "core/projects/projects.h"
#include "db/database.h"
#include "support/app_error.h"

namespace qv::core::onboarding {

struct OnboardingProject {
  projects::ProjectSummary project;
  std::int64_t imported_count = 0;
  std::int64_t member_count = 0;
};

// The id must be 11-80 bytes and begin with "onboarding-" ("无效的示例项目标识"), tested before
// the sample files ("示例素材缺失，请重新安装或使用自己的图片开始"). An existing project must be
// the sample project of that id ("此项目不是引导示例项目"). A failure while filling a new project
// discards the project again; assets already added stay.
Result<OnboardingProject> create_onboarding_project(const assets::LibraryPaths& paths,
                                                    file_workspace::FileWorkspaceState* data_folder,
                                                    db::Database& db,
                                                    const std::filesystem::path& samples_dir,
                                                    const std::string& project_id);

// {"project":{...},"imported_count":n,"member_count":n}, compact.
std::string serialize_onboarding_project(const OnboardingProject& reply);

}  // namespace qv::core::onboarding
