// Making projects: one bound to a folder of pictures the user picked, a blank one with its own
// new folder, and the refresh that imports what appeared in a bound folder since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/assets/asset.h"
#include "core/assets/library_paths.h"
#include "core/projects/projects.h"
#include "db/database.h"
#include "support/app_error.h"
#include "support/clock.h"

namespace qv::core::projects {

struct ProjectImportResult {
  ProjectSummary project;
  std::uint64_t imported_count = 0;
  std::uint64_t member_count = 0;
};

// {"project":{summary},"imported_count":n,"member_count":n}.
std::string serialize_project_import_result(const ProjectImportResult& result);

// The row values of a new project, checked before anything is written.
struct NewProject {
  std::string id;  // a new ULID
  std::string name;
  std::string workspace_path;
  std::string workspace_key;
  std::filesystem::path folder;
};

// For a folder the user picked: "workspace 必须是绝对路径" for a relative path (empty included),
// the canonical folder (Io error when that fails), "workspace 必须是文件夹" when it is not a
// folder, "无法从所选文件夹取得项目名" when its last component is missing, not valid Unicode or
// blank (otherwise the name, untrimmed). The key is the canonical path text unchanged: paths never
// fold case, so "Art" and "art" are two folders. The id has the time of `clock`, the clock of
// the library the project goes into.
Result<NewProject> prepare_user_project(const Clock& clock, const std::filesystem::path& picked);

// The project row and canvas, every picture below the folder imported and linked. The assets come
// back distinct by id, first occurrence kept, in scan order. A failure after the row was written
// takes the half-made project out again; imported assets stay in the library.
Result<std::vector<assets::Asset>> create_user_project(
    db::Database& db, const assets::LibraryPaths& paths,
    file_workspace::FileWorkspaceState* data_folder, const NewProject& project);

// The row and canvas of a blank project whose folder already exists; undone on failure as above.
Result<void> create_blank_project_rows(db::Database& db, const NewProject& project);

struct RefreshOutcome {
  std::vector<assets::Asset> assets;  // distinct, first occurrence kept
  std::uint64_t added_count = 0;
};

// Imports the pictures under `folder` whose path text is no asset's origin anywhere in the
// library (external references aside; compared exactly) and links them to the project. A file
// that fails is logged and skipped.
Result<RefreshOutcome> refresh_project_folder(db::Database& db, const assets::LibraryPaths& paths,
                                              file_workspace::FileWorkspaceState* data_folder,
                                              const std::string& project_id,
                                              const std::filesystem::path& folder);

// Distinct by id, the first occurrence of each kept, order otherwise unchanged.
std::vector<assets::Asset> distinct_assets(std::vector<assets::Asset> assets);

}  // namespace qv::core::projects
