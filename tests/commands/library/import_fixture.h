// The library command fixture with an optional data folder as setup attaches it, so that imports
// for a project land in the project's folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands/command_deps.h"
#include "common/pictures.h"
#include "core/file_workspace/state.h"
#include "library_fixture.h"
#include "media/image.h"

namespace qv::commands::testing {

class ImportCommandsTest : public LibraryCommandsTest {
 protected:
  ImportCommandsTest() { media::ensure_vips(); }

  void attach_data_folder() {
    core::file_workspace::FileWorkspaceConfig config;
    config.root = dir_ / "data";
    std::filesystem::create_directories(*config.root);
    app_.deps->workspace = std::make_shared<core::file_workspace::FileWorkspaceState>(
        dir_ / "file-workspace.json", dir_ / "data", config);
  }

  std::vector<std::string> project_members(const std::string& project_id) {
    std::vector<std::string> out;
    auto conn = db_->lock();
    auto rows = conn.query_all(
        "SELECT asset_id FROM project_assets WHERE project_id=?1 ORDER BY asset_id",
        [](const db::Statement& s) { return s.get_text(0); }, project_id);
    EXPECT_TRUE(rows);
    return rows ? *rows : out;
  }
};

}  // namespace qv::commands::testing
