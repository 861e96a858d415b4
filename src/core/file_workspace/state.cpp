#include "core/file_workspace/state.h"

namespace qv::core::file_workspace {

FileWorkspaceConfig file_workspace_config_snapshot(FileWorkspaceState& state) {
  return state.with_config([](const FileWorkspaceConfig& c) { return c; });
}

}  // namespace qv::core::file_workspace
