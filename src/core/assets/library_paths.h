// The library layout under its root: the media folders and the database file; and the test of
// whether a file lies in a folder the library manages.
#pragma once

#include <filesystem>
#include <optional>

#include "support/app_error.h"

namespace qv::core::file_workspace {
class FileWorkspaceState;
}

namespace qv::core::assets {

// Plain paths only: the data-folder state is shared and changes under its own lock, so the
// calls that need it take it beside these.
struct LibraryPaths {
  std::filesystem::path root;
  std::filesystem::path images_dir;      // root/images
  std::filesystem::path thumbnails_dir;  // root/thumbnails
  std::filesystem::path db_path;         // root/library.db
  // When set, new files are copied straight into this folder.
  std::optional<std::filesystem::path> store_dir;
};

// The folder "annotations" under the library root: annotated images kept outside the library
// and their side files.
std::filesystem::path annotations_dir(const LibraryPaths& paths);

// The paths for `root`, creating `images` and `thumbnails` when missing (Io error otherwise).
Result<LibraryPaths> create_library_paths(const std::filesystem::path& root);

// The managed media folder (canonical) that holds `path`, or nothing. Managed folders, in
// order: images, thumbnails, and with a data folder (`data_folder` may be null) its "收集箱",
// "全局素材" and every project folder. Links are resolved first; a path that cannot be
// canonicalised is not managed.
std::optional<std::filesystem::path> is_library_managed_path(
    const LibraryPaths& paths, file_workspace::FileWorkspaceState* data_folder,
    const std::filesystem::path& path);

}  // namespace qv::core::assets
