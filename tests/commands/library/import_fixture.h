// The library command fixture with the library folders on disk, and an optional data folder
// as setup attaches it, so that imports for a project land in the project's folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/file_workspace/state.h"
#include "library_fixture.h"
#include "media/image.h"
#include "pictures.h"

namespace qv::commands::testing {

class ImportCommandsTest : public LibraryCommandsTest {
 protected:
  ImportCommandsTest() {
    std::filesystem::create_directories(paths_->images_dir);
    std::filesystem::create_directories(paths_->thumbnails_dir);
    media::ensure_vips();
  }

  void attach_data_folder() {
    core::file_workspace::FileWorkspaceConfig config;
    config.root = dir_ / "data";
    std::filesystem::create_directories(*config.root);
    app_.registry.manage(std::make_shared<core::file_workspace::FileWorkspaceState>(
        dir_ / "file-workspace.json", dir_ / "data", config));
  }

  // A project row as the projects store writes it (the listing fixture's rows lack the later
  // columns that the project lookup reads).
  void add_user_project(const std::string& id, const std::string& name) {
    exec(
        "INSERT INTO projects (id, name, workspace_path, workspace_key, created_at, kind, "
        "title_source, updated_at, last_opened_at) VALUES ('" +
        id + "', '" + name + "', '/w/" + id + "', 'k-" + id + "', 1, 'user', 'manual', 1, 1)");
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

  // Every regular file under `dir`, recursively.
  static std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
  }
};

}  // namespace qv::commands::testing
