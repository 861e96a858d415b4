/*
 * Lays out a library's directories and database file under one root, creating the image and
 * thumbnail directories.
 */
#include "core/library/library_paths.h"

#include <system_error>

namespace qv::core::library {

std::filesystem::path annotations_dir(const LibraryPaths& paths) {
  return paths.root / "annotations";
}

Result<LibraryPaths> create_library_paths(const std::filesystem::path& root) {
  LibraryPaths p;
  p.root = root;
  p.images_dir = root / "images";
  p.thumbnails_dir = root / "thumbnails";
  p.db_path = root / "library.db";
  for (const auto& dir : {p.images_dir, p.thumbnails_dir}) {
    std::error_code ec;
    // Also creates missing parents, and an existing directory is no error. The error code form
    // reports failure without throwing.
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(AppError::io(ec));
  }
  return p;
}

}  // namespace qv::core::library
