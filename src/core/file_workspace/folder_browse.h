// The local file browser: one folder's sub-folders and media files, a page at a time, and the
// media file the viewer is to open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/file_workspace/external_preview.h"
#include "support/app_error.h"
#include "support/json_record.h"

namespace qv::core::file_workspace {

// Entries of one page.
inline constexpr std::size_t kBrowsePageSize = 120;

struct BrowseReply {
  std::string path;                   // the listed folder, canonical
  std::optional<std::string> parent;  // none at the root
  std::vector<FolderEntry> entries;   // the page, sorted
  std::int64_t total = 0;             // entries of the whole folder, before paging
  friend bool operator==(const BrowseReply&, const BrowseReply&) = default;
  static constexpr auto json_record = json::record(
      {.name = "BrowseReply"}, json::field("path", &BrowseReply::path),
      json::field("parent", &BrowseReply::parent), json::field("entries", &BrowseReply::entries),
      json::field("total", &BrowseReply::total));
};

// The listing order: folders first, then by the full Unicode lower-case names compared as bytes,
// then by path text. Strict weak order ("comes before").
bool compare_folder_entries(const FolderEntry& a, const FolderEntry& b);

// One page of the folder `path` (none: $HOME, else $USERPROFILE, else "/"): its sub-folders and
// image and video files, without names beginning with "." and without symbolic links; each with
// the version from its own metadata and the cached preview under `library_root` when there is
// one. The page starts at `offset` and holds at most kBrowsePageSize entries, or all the rest
// when `all`. Errors: Io when the folder cannot be resolved or opened (a file given as the
// folder, too); entries that cannot be examined are skipped. Blocking.
Result<BrowseReply> browse_folder(const std::filesystem::path& library_root,
                                  const std::optional<std::string>& path, std::uint64_t offset,
                                  bool all);

// The canonical path of the media file the viewer is to open. Errors: Io when the path cannot be
// resolved; "请选择支持的图片或视频" for anything but a regular image or video file.
Result<std::filesystem::path> resolve_media_file(const std::filesystem::path& path);

}  // namespace qv::core::file_workspace
