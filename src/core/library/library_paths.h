// The library layout under its root: the media folders and the database file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/file_workspace/state.h"
#include "support/app_error.h"

namespace qv::core::library {

struct LibraryPaths {
  std::filesystem::path root;
  std::filesystem::path images_dir;      // root/images
  std::filesystem::path thumbnails_dir;  // root/thumbnails
  std::filesystem::path db_path;         // root/library.db
  // When set, new files are copied straight into this folder.
  std::optional<std::filesystem::path> store_dir;
  // The data-folder state; setup always attaches it.
  std::shared_ptr<file_workspace::FileWorkspaceState> file_workspace;
};

// The folder "annotations" under the library root: annotated images kept outside the library
// and their side files.
std::filesystem::path annotations_dir(const LibraryPaths& paths);

// The paths for `root`, creating `images` and `thumbnails` when missing (Io error otherwise).
Result<LibraryPaths> create_library_paths(const std::filesystem::path& root);

}  // namespace qv::core::library
