// The per-project folders of the data folder: where a project's folder goes, and its creation
// and recording on first use.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_workspace/state.h"
#include "support/app_error.h"

namespace qv::core::file_workspace {

// root / "项目" / (cleaned name + "-" + id); "无效项目标识" for an id that is not ASCII letters,
// digits and "-".
Result<std::filesystem::path> project_folder_path(const std::filesystem::path& root,
                                                  std::string_view project_id,
                                                  std::string_view name);

// The project's folder: the recorded one when it still exists ("项目目录不可用，请重新连接原目录"
// when it does not), else a new folder under the root, created and recorded.
Result<std::filesystem::path> ensure_project_workspace_folder(FileWorkspaceState& state,
                                                              const std::string& project_id,
                                                              const std::string& name);

}  // namespace qv::core::file_workspace
