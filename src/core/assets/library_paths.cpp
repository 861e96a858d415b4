/*
 * Builds the folder layout under a library root and tests whether a path lies in a folder the
 * library manages. The test resolves the path and each candidate folder to canonical form before
 * comparing them, and works on a snapshot of the data folder's configuration.
 */
#include "core/assets/library_paths.h"

#include <system_error>
#include <vector>

#include "core/file_workspace/state.h"
#include "support/files.h"

namespace qv::core::assets {
namespace {

namespace fs = std::filesystem;

// True when `p` is `dir` or lies below it, compared component by component.
bool starts_with_components(const fs::path& p, const fs::path& dir) {
  // Whole components are compared, so /lib/images2/a.png is not below /lib/images, though a plain
  // string prefix would match.
  auto pi = p.begin();
  for (auto di = dir.begin(); di != dir.end(); ++di, ++pi) {
    if (pi == p.end() || *pi != *di) return false;
  }
  return true;
}

}  // namespace

fs::path annotations_dir(const LibraryPaths& paths) { return paths.root / "annotations"; }

Result<LibraryPaths> create_library_paths(const fs::path& root) {
  LibraryPaths p;
  p.root = root;
  p.images_dir = root / "images";
  p.thumbnails_dir = root / "thumbnails";
  p.db_path = root / "library.db";
  // Made before the library's database is open, so there is no environment of its own yet.
  for (const auto& dir : {p.images_dir, p.thumbnails_dir}) {
    QV_TRY(files::create_folders(files::real_file_env(), dir));
  }
  return p;
}

std::optional<fs::path> is_library_managed_path(const LibraryPaths& paths,
                                                file_workspace::FileWorkspaceState* data_folder,
                                                const fs::path& path) {
  std::error_code ec;
  // This form of canonical needs the path to exist, so a file already deleted counts as not
  // managed.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;

  std::vector<fs::path> folders = {paths.images_dir, paths.thumbnails_dir};
  if (data_folder) {
    auto config = file_workspace::file_workspace_config_snapshot(*data_folder);
    if (config.root) {
      folders.push_back(*config.root / "收集箱");
      folders.push_back(*config.root / "全局素材");
    }
    for (const auto& [id, folder] : config.projects) folders.push_back(folder);
  }
  for (const auto& folder : folders) {
    const fs::path dir = fs::canonical(folder, ec);
    // A folder that does not exist yet is skipped rather than ending the search; the next
    // canonical call resets `ec`.
    if (ec) continue;
    if (starts_with_components(canonical, dir)) return dir;
  }
  return std::nullopt;
}

}  // namespace qv::core::assets
