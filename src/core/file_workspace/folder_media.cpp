/*
 * Collects the image and video files below the configured root, places and project folders. An
 * explicit stack replaces recursion: folders are popped, resolved, listed, and their sub-folders
 * pushed. A folder that cannot be read adds a line to unavailable and the walk goes on, so the
 * result may be partial.
 */
#include "core/file_workspace/folder_media.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "core/file_workspace/media_identity.h"
#include "support/paths_text.h"

namespace qv::core::file_workspace {
namespace fs = std::filesystem;

namespace {

std::string reason(const fs::path& folder, const std::error_code& ec) {
  return text::path_text(folder) + "：" + ec.message();
}

}  // namespace

FolderMediaScan scan_folder_media(const FileWorkspaceConfig& config) {
  FolderMediaScan out;
  // Popped from the back: the last pushed is scanned first.
  std::vector<fs::path> stack(config.places.begin(), config.places.end());
  if (config.root) stack.push_back(*config.root);
  for (const auto& [id, folder] : config.projects) stack.push_back(folder);
  std::set<fs::path> visited;
  while (!stack.empty()) {
    const fs::path pushed = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    const fs::path folder = fs::canonical(pushed, ec);
    if (ec) {
      out.unavailable.push_back(reason(pushed, ec));
      continue;
    }
    // Starting folders may overlap. With root /d and project /d/p, the project is scanned first
    // and then skipped when it turns up below /d, so its files are listed once.
    if (!visited.insert(folder).second) continue;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      out.unavailable.push_back(reason(folder, ec));
      continue;
    }
    // On failure increment sets ec and makes the iterator the end one; the loop stops, the files
    // found so far stay, and the check after it reports the folder.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path item = it->path();
      const std::string name = text::path_text(item.filename());
      // Tests only names found in a listing; a configured folder is scanned even if its own name
      // begins with a dot.
      if (name.starts_with(".")) continue;
      // Kept apart from ec, which still has to hold the iterator's own result after the loop.
      std::error_code item_ec;
      const auto st = it->symlink_status(item_ec);
      if (item_ec) {
        out.unavailable.push_back(reason(folder, item_ec));
        continue;
      }
      // Links found on the way are not followed, so they cannot lead the walk out of the
      // configured folders.
      if (fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(item);
      } else if (has_image_extension(item) || has_video_extension(item)) {
        // The version is left empty for external_preview_paths to fill.
        out.entries.push_back({.path = text::path_text(item),
                               .name = name,
                               .directory = false,
                               .version = std::nullopt,
                               .preview = std::nullopt});
      }
    }
    if (ec) out.unavailable.push_back(reason(folder, ec));
  }
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const FolderEntry& a, const FolderEntry& b) { return a.path < b.path; });
  return out;
}

}  // namespace qv::core::file_workspace
